// The engine's log events delivered to Python's logging module: see
// py_log.h.
#include "py_log.h"

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fork.h"
#include "base/log.h"
#include "base/strings.h"
#include "py_errors.h"
#include "py_frame.h"

namespace vexlordb::py {

namespace {

// Events waiting for delivery at most; the others are counted.
constexpr size_t kQueueCapacity = 4096;

// The level Python's logging gives a trace event (it has no name for it;
// the records say "TRACE").
constexpr int kTraceLevel = 5;

struct QueuedEvent {
  LogEvent event;
  std::string thread_name;  // the logging thread's system name
};

// The events waiting for delivery, shared by every thread. `mu` is a leaf:
// its holder takes no other lock, but for the interpreter's own short lock
// of pending calls inside Py_AddPendingCall, which never waits for the
// interpreter lock. Never destroyed: engine threads may log while the
// process exits.
struct EventQueue {
  std::mutex mu;
  std::vector<QueuedEvent> events;  // guarded by mu
  uint64_t dropped = 0;             // events refused since the last delivery; guarded by mu
  uint64_t generation = 0;          // fork generation of what is queued; guarded by mu
  bool call_asked = false;          // a pending call will deliver; guarded by mu
  bool interpreter_alive = true;    // cleared at interpreter exit; guarded by mu
  std::atomic<bool> waiting{false};  // events or a drop count wait
};

EventQueue& event_queue() {
  static EventQueue* queue = new EventQueue();
  return *queue;
}

// A forked child drops what its parent queued (the parent delivers it), and
// the parent's pending call, if any, is not the child's. `mu` held.
void forget_parents_events(EventQueue& q) {
  const uint64_t generation = fork_generation();
  if (q.generation == generation) return;
  q.events.clear();
  q.dropped = 0;
  q.call_asked = false;
  q.generation = generation;
  q.waiting.store(false, std::memory_order_release);
}

void lock_queue_for_fork() { event_queue().mu.lock(); }
void unlock_queue_after_fork() { event_queue().mu.unlock(); }

// The calling thread's system name, read once per thread.
const std::string& this_thread_name() {
  thread_local const std::string name = [] {
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

int deliver_from_pending_call(void*);

// The engine's sink: queues the event and asks for a pending call. Runs on
// any thread, inside engine locks and transactions; never waits for the
// interpreter lock.
void queue_event(const LogEvent& event) {
  EventQueue& q = event_queue();
  const std::string& thread_name = this_thread_name();
  std::lock_guard<std::mutex> lock(q.mu);
  forget_parents_events(q);
  if (q.events.size() >= kQueueCapacity) {
    ++q.dropped;
  } else {
    q.events.push_back({event, thread_name});
  }
  q.waiting.store(true, std::memory_order_release);
  // Asked under mu: the exit step clears interpreter_alive under mu before
  // the interpreter's pending calls go away. A full list of pending calls
  // refuses; the next event asks again.
  if (!q.call_asked && q.interpreter_alive) {
    q.call_asked = Py_AddPendingCall(&deliver_from_pending_call, nullptr) == 0;
  }
}

// The Python side, read and changed with the interpreter lock held. Never
// destroyed; the objects are held until the exit step lets them go
// (release_logging_objects), after which nothing reads them.
struct Bridge {
  PyObject* logger = nullptr;       // logging.getLogger("vexlordb")
  PyObject* logger_type = nullptr;  // logging.Logger
  PyObject* threading = nullptr;    // the threading module
  // The "vexlordb" logger's cache of isEnabledFor answers, which logging
  // empties whenever a level changes (Logger.setLevel, logging.disable,
  // configuration): `level_key` in it says that the engine's level follows
  // the loggers' present levels. Null when logging keeps no such dict.
  PyObject* level_cache = nullptr;
  PyObject* level_key = nullptr;
  std::unordered_map<std::string, PyObject*> loggers;  // by event target
  bool open = false;  // installed, and the interpreter is not exiting
  // A thread is delivering (it may have let the interpreter lock go inside
  // a handler); others leave the queue to it. Tagged with its fork
  // generation, so that a child forked meanwhile does not wait for it.
  bool delivering = false;
  uint64_t delivering_generation = 0;
  std::thread::id delivering_thread;
  std::optional<LogLevel> engine_level;  // what the sink takes; none: no sink
  bool sink_installed = false;
};

Bridge& bridge() {
  static Bridge* b = new Bridge();
  return *b;
}

// The lowest engine level whose events a Python logger at `level` takes;
// none above error.
std::optional<LogLevel> engine_level_for(long level) {
  if (level <= kTraceLevel) return LogLevel::Trace;
  if (level <= 10) return LogLevel::Debug;
  if (level <= 20) return LogLevel::Info;
  if (level <= 30) return LogLevel::Warn;
  if (level <= 40) return LogLevel::Error;
  return std::nullopt;
}

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return kTraceLevel;
    case LogLevel::Debug:
      return 10;
    case LogLevel::Info:
      return 20;
    case LogLevel::Warn:
      return 30;
    case LogLevel::Error:
      return 40;
  }
  return 40;
}

// The lowest level any "vexlordb" logger takes: the "vexlordb" logger's
// effective level, or a lower one set on a child, above what
// logging.disable() turned off.
long lowest_taken_level() {
  Bridge& b = bridge();
  nb::handle logger(b.logger);
  long level = nb::cast<long>(logger.attr("getEffectiveLevel")());
  nb::object manager = logger.attr("manager");
  // A copy of the items: reading them runs no Python code on the dict.
  nb::object items = checked(PyDict_Items(nb::object(manager.attr("loggerDict")).ptr()));
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* child = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(name) || PyObject_IsInstance(child, b.logger_type) != 1) continue;
    if (PyUnicode_Tailmatch(name, nb::str("vexlordb.").ptr(), 0, PY_SSIZE_T_MAX, -1) != 1) {
      continue;
    }
    const long own = nb::cast<long>(nb::handle(child).attr("level"));
    if (own > 0 && own < level) level = own;
  }
  const long disabled = nb::cast<long>(manager.attr("disable"));
  return level <= disabled ? disabled + 1 : level;
}

void apply_engine_level(std::optional<LogLevel> level) {
  Bridge& b = bridge();
  if (b.sink_installed == level.has_value() && b.engine_level == level) return;
  if (level) {
    set_log_sink(&queue_event, *level);
  } else {
    set_log_sink(nullptr);
  }
  b.engine_level = level;
  b.sink_installed = level.has_value();
}

// Runs `step`, reporting an ordinary exception it raises as unraisable.
// Returns false, with the exception set, for one that must not be lost
// (KeyboardInterrupt, SystemExit, MemoryError).
template <class F>
bool reporting_errors(F&& step) noexcept {
  try {
    step();
    return true;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  if (!is_ordinary_error(PyErr_Occurred())) return false;
  PyErr_WriteUnraisable(bridge().logger);
  return true;
}

// ---------------------------------------------------------------------------
// Delivery

// The names of the process's Python threads, by ident, read once per batch
// and only when an event comes from another thread than the delivering one.
class ThreadNames {
 public:
  // The Python name of `ident`, else `system_name`.
  nb::object name_of(unsigned long ident, const std::string& system_name) {
    if (!names_.is_valid()) {
      names_ = nb::dict();
      nb::object threads = nb::handle(bridge().threading).attr("enumerate")();
      for (nb::handle t : threads) {
        nb::object id = t.attr("ident");
        if (!id.is_none()) names_[id] = t.attr("name");
      }
    }
    PyObject* found = PyDict_GetItemWithError(names_.ptr(), nb::int_(ident).ptr());
    if (found != nullptr) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return py_str(system_name);
  }

 private:
  nb::dict names_;
};

nb::object decoded(std::string_view text) {
  return checked(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The logger of an event target: "vexlordb::engine::recall" gives
// "vexlordb.engine.recall"; a target outside "vexlordb" goes under it.
nb::handle logger_for(const std::string& target) {
  Bridge& b = bridge();
  auto it = b.loggers.find(target);
  if (it != b.loggers.end()) return it->second;
  std::string name;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  if (name != "vexlordb" && !name.starts_with("vexlordb.")) name = "vexlordb." + name;
  nb::object logger = nb::handle(b.logger).attr("manager").attr("getLogger")(decoded(name));
  return b.loggers.emplace(target, logger.release().ptr()).first->second;
}

// A field value as the message shows it: bare, or quoted when it is empty
// or holds a space, a quote or an equals sign.
void append_value(std::string& out, std::string_view value) {
  const bool bare = !value.empty() && value.find_first_of(" \t\n\"=") == std::string_view::npos;
  if (bare) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// "message key=value key=value", the fields in the order the engine gave.
std::string message_with_fields(const LogEvent& e) {
  std::string out = e.message;
  for (const LogField& f : e.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    append_value(out, f.value);
  }
  return out;
}

void deliver_one(const QueuedEvent& queued, ThreadNames& names) {
  const LogEvent& e = queued.event;
  nb::handle logger = logger_for(e.target);
  const int level = python_level(e.level);
  if (!nb::cast<bool>(logger.attr("isEnabledFor")(level))) return;
  nb::object record = logger.attr("makeRecord")(logger.attr("name"), level, decoded(e.target), 0,
                                                decoded(message_with_fields(e)), nb::tuple(),
                                                nb::none());
  // When the engine logged it, not when it is delivered.
  const double made = nb::cast<double>(record.attr("created"));
  const double relative = nb::cast<double>(record.attr("relativeCreated"));
  record.attr("created") = e.time;
  record.attr("msecs") = std::floor((e.time - std::floor(e.time)) * 1000);
  record.attr("relativeCreated") = relative + (e.time - made) * 1000;
  if (e.thread != PyThread_get_thread_ident()) {
    record.attr("thread") = nb::int_(e.thread);
    record.attr("threadName") = names.name_of(e.thread, queued.thread_name);
  }
  if (e.level == LogLevel::Trace) record.attr("levelname") = "TRACE";
  nb::dict fields;
  for (const LogField& f : e.fields) fields[decoded(f.name)] = decoded(f.value);
  record.attr("target") = decoded(e.target);
  record.attr("fields") = fields;
  logger.attr("handle")(record);
}

void report_dropped(uint64_t dropped) {
  nb::handle(bridge().logger)
      .attr("warning")("%d engine log events were dropped: more than %d waited for delivery",
                       dropped, kQueueCapacity);
}

// Delivers what waits when it starts, on this thread; false, with the
// exception set, when a handler raised one that must not be lost (the rest
// stays queued). Events queued meanwhile wait for the pending call they ask
// for: taking them too would keep this thread delivering for as long as
// engine threads log faster than its handlers run.
bool deliver_waiting() noexcept {
  Bridge& b = bridge();
  EventQueue& q = event_queue();
  if (!q.waiting.load(std::memory_order_acquire) || !b.open) return true;
  const uint64_t generation = fork_generation();
  if (b.delivering && b.delivering_generation == generation) return true;
  b.delivering = true;
  b.delivering_generation = generation;
  b.delivering_thread = std::this_thread::get_id();
  std::vector<QueuedEvent> batch;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    forget_parents_events(q);
    batch.swap(q.events);
    dropped = std::exchange(q.dropped, 0);
    q.waiting.store(false, std::memory_order_release);
  }
  bool ok = true;
  ThreadNames names;
  size_t delivered = 0;
  while (ok && delivered < batch.size()) {
    const QueuedEvent& e = batch[delivered++];
    ok = reporting_errors([&] { deliver_one(e, names); });
  }
  if (ok && dropped > 0) {
    ok = reporting_errors([&] { report_dropped(dropped); });
  } else if (!ok) {
    // What this batch did not reach goes back ahead of what came since.
    std::lock_guard<std::mutex> lock(q.mu);
    q.events.insert(q.events.begin(), std::make_move_iterator(batch.begin() + delivered),
                    std::make_move_iterator(batch.end()));
    q.dropped += dropped;
    if (!q.events.empty() || q.dropped > 0) q.waiting.store(true, std::memory_order_release);
  }
  b.delivering = false;
  return ok;
}

int deliver_from_pending_call(void*) {
  {
    EventQueue& q = event_queue();
    std::lock_guard<std::mutex> lock(q.mu);
    q.call_asked = false;
  }
  follow_logging_level();
  return deliver_waiting() ? 0 : -1;
}

// Gives up the bridge's hold on logging's objects. The loggers reach the
// root logger and with it every handler, and a handler may hold a
// database: held for good, that database would never be released at exit
// (nor its vector index saved). Only once the bridge is closed and no
// delivery is under way.
void release_logging_objects(Bridge& b) {
  for (auto& [target, logger] : b.loggers) Py_DECREF(logger);
  b.loggers.clear();
  Py_CLEAR(b.logger);
  Py_CLEAR(b.logger_type);
  Py_CLEAR(b.threading);
  Py_CLEAR(b.level_cache);
}

// At interpreter exit (an atexit function, so before logging shuts down):
// delivers what waits, then removes the sink and stops asking for pending
// calls, which the finalizing interpreter would no longer run. A delivery
// under way on another thread (a daemon thread whose handler let the
// interpreter lock go) is given up to two seconds to end: once the
// interpreter finalizes, that thread would be stopped inside it when it
// takes the lock back, which ends the process. Then the bridge lets go of
// logging's objects, unless that delivery still goes on.
PyObject* at_exit(PyObject*, PyObject*) {
  if (!deliver_waiting()) return nullptr;
  Bridge& b = bridge();
  {
    EventQueue& q = event_queue();
    std::lock_guard<std::mutex> lock(q.mu);
    q.interpreter_alive = false;
  }
  b.open = false;
  apply_engine_level(std::nullopt);
  for (int waited_ms = 0; waited_ms < 2000; ++waited_ms) {
    if (!b.delivering || b.delivering_generation != fork_generation() ||
        b.delivering_thread == std::this_thread::get_id()) {
      break;
    }
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  if (!b.delivering || b.delivering_generation != fork_generation()) release_logging_objects(b);
  Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_deliver_engine_logs_at_exit", &at_exit, METH_NOARGS,
                             "Delivers the engine's waiting log events and stops the sink."};

}  // namespace

void install_log_bridge(nb::module_& m) {
  Bridge& b = bridge();
  nb::module_ logging = nb::module_::import_("logging");
  b.logger = logging.attr("getLogger")("vexlordb").release().ptr();
  b.logger_type = nb::object(logging.attr("Logger")).release().ptr();
  b.threading = nb::module_::import_("threading").release().ptr();
  nb::object cache = nb::getattr(nb::handle(b.logger), "_cache", nb::none());
  if (PyDict_Check(cache.ptr())) b.level_cache = cache.release().ptr();
  b.level_key = checked(PyUnicode_InternFromString("vexlordb engine level")).release().ptr();
  register_fork_locks(&lock_queue_for_fork, &unlock_queue_after_fork);
  b.open = true;
  follow_logging_level();
  nb::object at_exit_fn =
      checked(PyCFunction_NewEx(&g_at_exit_def, nullptr, nb::object(m.attr("__name__")).ptr()));
  nb::module_::import_("atexit").attr("register")(at_exit_fn);
}

void follow_logging_level() noexcept {
  Bridge& b = bridge();
  if (!b.open) return;
  if (b.level_cache != nullptr) {
    if (PyDict_GetItemWithError(b.level_cache, b.level_key) != nullptr) return;
  }
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const bool ok = reporting_errors([&] {
    apply_engine_level(engine_level_for(lowest_taken_level()));
    if (b.level_cache != nullptr && PyDict_SetItem(b.level_cache, b.level_key, Py_True) != 0) {
      raise_current();
    }
  });
  if (!ok) PyErr_Clear();  // the call itself goes on; the next one looks again
  PyErr_Restore(type, value, traceback);
}

PyObject* deliver_log_events(PyObject* result) noexcept {
  if (!event_queue().waiting.load(std::memory_order_acquire)) return result;
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (deliver_waiting()) {
    PyErr_Restore(type, value, traceback);
    return result;
  }
  // A handler raised KeyboardInterrupt or the like: it replaces the call's
  // outcome.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  Py_XDECREF(result);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Test hooks

namespace {

std::optional<LogLevel> level_named(const std::string& name) {
  if (name == "trace") return LogLevel::Trace;
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  return std::nullopt;
}

void emit(LogLevel level, const std::string& target, const std::string& message,
          const std::vector<LogField>& fields, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (!log_enabled(level)) continue;
    switch (fields.size()) {
      case 0:
        log_event(level, target, message);
        break;
      case 1:
        log_event(level, target, message, {fields[0]});
        break;
      default:
        log_event(level, target, message, {fields[0], fields[1]});
        break;
    }
  }
}

constexpr Param kEmitParams[] = {
    {"level", conv::str},
    {"target", conv::str},
    {"message", conv::str},
    {"fields", conv::opt_dict, kNone},
    {"count", conv::u64, 1},
    {"on_thread", conv::str, "caller"},
    {"after_byte_from", conv::i64, -1},
};

// Logs `count` events like the engine does, at most two fields. on_thread
// "caller" logs on the calling thread; "joined" on a new thread the call
// waits for; "background" on a new thread that, when after_byte_from is a
// file descriptor, first reads one byte from it, then logs and ends;
// "forever" on a new thread that logs `count` events again and again until
// the process exits. The last two are never joined.
nb::object emit_engine_log(ArgsOf<kEmitParams> a) {
  const std::optional<LogLevel> level = level_named(a.str<"level">());
  if (!level) raise(PyExc_ValueError, "level must be trace, debug, info, warn or error");
  std::vector<LogField> fields;
  if (a.has<"fields">()) {
    for (auto [k, v] : nb::borrow<nb::dict>(a.object<"fields">())) {
      fields.push_back({read_str(k.ptr()), read_str(v.ptr())});
    }
  }
  const std::string target = a.str<"target">();
  const std::string message = a.str<"message">();
  const uint64_t count = a.u64<"count">();
  const std::string& where = a.str<"on_thread">();
  if (where == "caller") {
    emit(*level, target, message, fields, count);
  } else if (where == "joined") {
    InterpreterUnlocked unlocked;
    std::thread([&] { emit(*level, target, message, fields, count); }).join();
  } else if (where == "background") {
    const int fd = static_cast<int>(a.i64<"after_byte_from">());
    std::thread([=] {
      char byte;
      if (fd >= 0 && read(fd, &byte, 1) != 1) return;
      emit(*level, target, message, fields, count);
    }).detach();
  } else if (where == "forever") {
    std::thread([=] {
      for (;;) {
        emit(*level, target, message, fields, count);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }).detach();
  } else {
    raise(PyExc_ValueError, "on_thread must be caller, joined, background or forever");
  }
  return nb::none();
}

constexpr Param kForkParams[] = {{"message", conv::str}};

// Logs a warning on this thread (it waits in the queue until this call
// ends), then forks as os.fork() does; returns the child's pid, 0 in the
// child.
nb::object fork_with_a_queued_event(ArgsOf<kForkParams> a) {
  log_event(LogLevel::Warn, "vexlordb::testing", a.str<"message">());
  PyOS_BeforeFork();
  const pid_t pid = fork();
  if (pid == 0) {
    PyOS_AfterFork_Child();
  } else {
    PyOS_AfterFork_Parent();
  }
  if (pid < 0) return checked(PyErr_SetFromErrno(PyExc_OSError));
  return nb::int_(pid);
}

// The lowest level the engine logs at now, or None.
nb::object engine_log_level() {
  for (const char* name : {"trace", "debug", "info", "warn", "error"}) {
    if (log_enabled(*level_named(name))) return nb::str(name);
  }
  return nb::none();
}

const Registration kLogTestingHooks(
    "_testing",
    {
        function<emit_engine_log>(
            {.name = "emit_engine_log",
             .doc = "Log events as the engine does, on this thread or another."}),
        function<engine_log_level>(
            {.name = "engine_log_level",
             .doc = "The lowest level the engine's log sink takes, or None."}),
        function<fork_with_a_queued_event>(
            {.name = "fork_with_a_queued_event",
             .doc = "Fork while a logged warning waits for delivery; the child's pid, or 0."}),
    });

}  // namespace

}  // namespace vexlordb::py
