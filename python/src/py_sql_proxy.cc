// ConnectionProxy and CursorProxy: direct SQL on the engine's writer
// connection.
//
// Lock order: the writer mutex is only taken inside engine_call(), with the
// interpreter lock released, so no Python code runs while it is held:
// parameters are converted before (a parameter's __index__ or __float__
// may itself call into the same database), and result rows are copied out
// as C++ values and turned into Python objects only after it is released
// (building objects can run garbage-collector finalizers, which may do the
// same).
//
// What the host's SQL may not do on that connection (corrupt the file,
// crash the process, take the file from the engine, hide or hijack the
// engine's tables) is refused by the connection itself: engine/host_sql.h.
//
// A statement holds the writer for its whole run: the engine's work that
// needs the writer (its commits, and the reads that must see the newest
// state, list_memories among them) waits for it. Ctrl-C interrupts a
// statement that the main thread runs (SigintWatch).
//
// Transactions: a host may open one through the proxy (execute("BEGIN"))
// and end it with commit() or a ROLLBACK statement. A call that fails after
// it opened a transaction the connection was not in when the call started
// rolls that transaction back before raising, so no half-run script is left
// open for later engine writes to join.
//
// Close: the VexlorDB object's close() closes the database whatever proxies
// remain (rolling back, with a warning, a transaction a host left open), and
// sets the CloseNotice the object's proxies and their cursors share: from
// then on each of their calls raises RuntimeError naming the database. A
// proxy still holds the engine's memory until it is deallocated.
#include "py_sql_proxy.h"

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/fork.h"
#include "base/interrupt.h"
#include "base/strings.h"
#include "engine/host_sql.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// The refusal of a call on a proxy, or on one of its cursors (`what`),
// once the object it was taken from is closed.
[[noreturn]] void raise_closed(const CloseNotice& notice, std::string_view what) {
  raise(PyExc_RuntimeError, str_cat("VexlorDB is closed: the database '", notice.path,
                                    "' was closed by close(), and ", what,
                                    " no longer reaches it; open the database again"));
}

constexpr std::string_view kProxy = "this SQL proxy (VexlorDB._conn)";
constexpr std::string_view kCursor = "this cursor of its SQL proxy (VexlorDB._conn)";

// Holds a strong reference to the engine until the proxy is deallocated:
// a proxy outlives the object it was taken from when that is deallocated
// without close(), and keeps the database open meanwhile.
struct ConnectionProxy {
  static constexpr const char* kInheritedMessage =
      "this connection proxy was made by the parent process; open the database again in the "
      "child";

  ConnectionProxy(std::shared_ptr<VexlorDB> e, std::shared_ptr<const CloseNotice> n)
      : engine(std::move(e)), notice(std::move(n)) {}
  // Lets go of the engine with the interpreter lock released: the last
  // holder's release closes the connections. In a forked child the
  // engine's pools leak the parent's connections instead.
  ~ConnectionProxy() {
    engine_call([this] { engine.reset(); });
  }
  ConnectionProxy(const ConnectionProxy&) = delete;
  ConnectionProxy& operator=(const ConnectionProxy&) = delete;

  bool inherited() const { return stamp.inherited(); }
  bool closed() const { return notice->closed.load(std::memory_order_acquire); }

  std::shared_ptr<VexlorDB> engine;
  std::shared_ptr<const CloseNotice> notice;
  ProcessStamp stamp;
};

// The rows a statement returned, read whole before execute() returned.
struct CursorProxy {
  nb::list rows;
  uint64_t rowcount = 0;
  std::shared_ptr<const CloseNotice> notice;  // of the proxy that made it

  // Refuses a read once the database is closed.
  void check_open() const {
    if (notice->closed.load(std::memory_order_acquire)) raise_closed(*notice, kCursor);
  }
};

// One SQL value, outside Python. TEXT keeps its bytes as SQLite returned
// them; they are decoded (strictly, as UTF-8) when the row is built.
struct Text {
  std::string bytes;
};
using SqlValue = std::variant<std::monostate, int64_t, double, Text, std::vector<uint8_t>>;

// A failure of the SQLite layer, carrying SQLite's own message; raised as
// RuntimeError once the writer mutex is released.
struct SqlFailure {
  std::string message;
};

// py_to_sql_value: NULL, INTEGER through __index__ (OverflowError outside
// 64 signed bits), REAL through __float__, TEXT; anything else is refused.
SqlValue to_sql_value(PyObject* obj) {
  if (obj == Py_None) return std::monostate{};
  if (const auto number = read_number(obj, "Python int too large to convert to SQLite INTEGER")) {
    return std::visit([](auto v) -> SqlValue { return v; }, *number);
  }
  if (PyUnicode_Check(obj)) return Text{read_str(obj)};
  raise(PyExc_RuntimeError, str_cat("Unsupported SQL parameter type: ", type_name(obj)));
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

[[noreturn]] void fail(sqlite3* db) { throw SqlFailure{sqlite3_errmsg(db)}; }

// Prepares the first statement of `sql` as the host's; *tail receives the
// rest. A null statement means the text held only white space or comments.
Stmt prepare(HostSqlScope& scope, sqlite3* db, std::string_view sql, std::string_view* tail) {
  sqlite3_stmt* raw = nullptr;
  const char* end = nullptr;
  const int rc = scope.prepare(sql, &raw, &end);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) fail(db);
  if (tail != nullptr) *tail = sql.substr(static_cast<size_t>(end - sql.data()));
  return stmt;
}

// True when `sql` holds nothing but SQL white space and comments.
bool only_space_and_comments(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

SqlValue read_column(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      return Text{std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)))};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, col));
      const int n = sqlite3_column_bytes(s, col);
      return std::vector<uint8_t>(p, p + n);
    }
    default:
      return std::monostate{};
  }
}

// What one execute() produced, as C++ values.
struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  uint64_t rowcount = 0;
};

// Runs one statement under the writer mutex (held by the caller). A
// statement that yields rows (a SELECT, WITH ..., VALUES, a PRAGMA that
// reads, INSERT ... RETURNING) returns them; its rowcount is the rows it
// changed. Any other statement's rowcount is SQLite's count of the rows
// changed by the connection's latest INSERT, UPDATE or DELETE.
Result run_statement(HostSqlScope& scope, sqlite3* db, std::string_view sql,
                     const std::vector<SqlValue>& params) {
  std::string_view tail;
  Stmt stmt = prepare(scope, db, sql, &tail);
  if (stmt == nullptr) return Result{};  // nothing but white space and comments
  // Only one statement per call: running the first and silently dropping
  // the rest would report success for work that never happened.
  if (!only_space_and_comments(tail)) throw SqlFailure{"Multiple statements provided"};

  sqlite3_stmt* s = stmt.get();
  const int needed = sqlite3_bind_parameter_count(s);
  if (params.size() != static_cast<size_t>(needed)) {
    const size_t got = params.size() < static_cast<size_t>(needed) ? params.size()
                                                                    : static_cast<size_t>(needed) + 1;
    throw SqlFailure{str_cat("Wrong number of parameters passed to query. Got ", got,
                             ", needed ", needed)};
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const SqlValue& v = params[i];
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(s, idx);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(s, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(s, idx, *d);
    } else if (const auto* t = std::get_if<Text>(&v)) {
      rc = sqlite3_bind_text64(s, idx, t->bytes.data(), t->bytes.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) fail(db);
  }

  Result result;
  const int ncol = sqlite3_column_count(s);
  result.columns.reserve(static_cast<size_t>(ncol));
  for (int c = 0; c < ncol; ++c) {
    const char* name = sqlite3_column_name(s, c);
    if (name == nullptr) throw std::bad_alloc();
    result.columns.emplace_back(name);
  }
  // The host's changes only: the scope's own (the write count it raises)
  // are left out.
  const auto host_changes = [&] { return sqlite3_total_changes64(db) - scope.own_changes(); };
  const int64_t changed_before = host_changes();
  for (;;) {
    const int rc = scope.step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db);
    std::vector<SqlValue>& row = result.rows.emplace_back();
    row.reserve(static_cast<size_t>(ncol));
    for (int c = 0; c < ncol; ++c) row.push_back(read_column(s, c));
  }
  if (ncol == 0 || host_changes() != changed_before) {
    result.rowcount = static_cast<uint64_t>(sqlite3_changes64(db));
  }
  return result;
}

nb::object to_python(const SqlValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return nb::int_(*n);
  if (const auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  if (const auto* t = std::get_if<Text>(&v)) return py_str(t->bytes);
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
    return nb::bytes(b->data(), b->size());
  }
  return nb::none();
}

nb::list rows_to_python(const Result& result) {
  std::vector<nb::object> names;
  names.reserve(result.columns.size());
  for (const std::string& c : result.columns) names.push_back(py_str(c));
  nb::list rows;
  for (const auto& row : result.rows) {
    nb::dict d;
    for (size_t c = 0; c < row.size(); ++c) d[names[c]] = to_python(row[c]);
    rows.append(d);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Members

// SQL text is handed to SQLite with its length, and SQLite ends a statement
// at a NUL character: the rest would be dropped, or never consumed.
void refuse_nul(const std::string& sql) {
  if (sql.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "the query contains a null character");
  }
}

// Rolls back the transaction a failed call opened: the connection was in
// autocommit mode when the call started (`was_autocommit`) and is not now.
void roll_back_opened(sqlite3* db, bool was_autocommit) {
  if (was_autocommit && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// Ctrl-C during a statement of the main thread.
//
// A statement runs with the interpreter lock released, where Python's
// handler of SIGINT only notes the signal; its Python part (raising
// KeyboardInterrupt) would run once the statement ended. While the main
// thread runs a statement, SIGINT first reaches on_sigint(), which requests
// the statement's Interrupt (HostSqlScope then stops it) and hands the
// signal on to the handler it stands in for, which notes it as ever. Once
// the interpreter lock is back, the call runs the signal handlers
// (PyErr_CheckSignals). Statements of other threads are not watched:
// Python delivers Ctrl-C to its main thread only.
//
// Installed inside the engine call, so that a fork (which waits for engine
// work to end) never copies a process with on_sigint() installed. Only the
// main thread installs it, one statement at a time.
std::atomic<Interrupt*> g_sigint_interrupt{nullptr};
struct sigaction g_sigint_handed_on;  // written only while on_sigint() is not installed

void on_sigint(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (Interrupt* interrupt = g_sigint_interrupt.load(std::memory_order_acquire)) {
    interrupt->request();
  }
  errno = saved_errno;
  if ((g_sigint_handed_on.sa_flags & SA_SIGINFO) != 0) {
    g_sigint_handed_on.sa_sigaction(sig, info, context);
  } else {
    g_sigint_handed_on.sa_handler(sig);
  }
}

bool is_on_sigint(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_sigint;
}

class SigintWatch {
 public:
  // Watches for `interrupt` (null: does nothing), when SIGINT has a handler
  // to hand on to (neither the default action nor ignored).
  explicit SigintWatch(Interrupt* interrupt) {
    struct sigaction current {};
    if (interrupt == nullptr || sigaction(SIGINT, nullptr, &current) != 0 || is_on_sigint(current)) {
      return;
    }
    if ((current.sa_flags & SA_SIGINFO) == 0 &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
      return;
    }
    g_sigint_handed_on = current;
    g_sigint_interrupt.store(interrupt, std::memory_order_release);
    struct sigaction watch = current;
    watch.sa_flags |= SA_SIGINFO;
    watch.sa_sigaction = &on_sigint;
    installed_ = sigaction(SIGINT, &watch, nullptr) == 0;
    if (!installed_) g_sigint_interrupt.store(nullptr, std::memory_order_release);
  }
  // Hands SIGINT back, unless another handler was set meanwhile.
  ~SigintWatch() {
    if (!installed_) return;
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_on_sigint(current)) {
      sigaction(SIGINT, &g_sigint_handed_on, nullptr);
    }
    g_sigint_interrupt.store(nullptr, std::memory_order_release);
  }
  SigintWatch(const SigintWatch&) = delete;
  SigintWatch& operator=(const SigintWatch&) = delete;

 private:
  bool installed_ = false;
};

// True on the thread Python runs signal handlers on (threading.main_thread()).
bool on_main_thread() {
  nb::object main = nb::module_::import_("threading").attr("main_thread")();
  return nb::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
}

// Runs `body(scope, db)` on the writer connection inside engine_call(), as
// the host's SQL (HostSqlScope: what would take the file from the engine or
// hide or hijack its tables is refused, with the reason as the error),
// rolling back a transaction the body opened when it fails. Ctrl-C on the
// main thread stops the body's statement; the signal's handler runs once
// the interpreter lock is back, and its exception (KeyboardInterrupt) is
// raised whatever the body did. A SqlFailure becomes RuntimeError. Once the
// database is closed the body never runs: the closed check comes first and
// again with the writer held, since close() may begin while the call waits
// for it.
template <class F>
auto on_writer(ConnectionProxy& proxy, F&& body) {
  if (proxy.closed()) raise_closed(*proxy.notice, kProxy);
  VexlorDB& engine = *proxy.engine;
  Interrupt interrupt;
  Interrupt* watched = on_main_thread() ? &interrupt : nullptr;
  bool closed_meanwhile = false;
  auto work = [&] {
    SigintWatch sigint(watched);
    ConnectionGuard conn = engine.writer();
    if (proxy.closed()) {
      closed_meanwhile = true;
      throw SqlFailure{};
    }
    sqlite3* db = conn->handle();
    const bool was_autocommit = sqlite3_get_autocommit(db) != 0;
    HostSqlScope scope(*conn, watched);
    try {
      return body(scope, db);
    } catch (...) {
      roll_back_opened(db, was_autocommit);
      if (!scope.failure().empty()) throw SqlFailure{scope.failure()};
      throw;
    }
  };
  auto raise_if_signalled = [&] {
    if (interrupt.requested() && PyErr_CheckSignals() != 0) throw nb::python_error();
  };
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      engine_call(work);
      raise_if_signalled();
    } else {
      auto result = engine_call(work);
      raise_if_signalled();
      return result;
    }
  } catch (const SqlFailure& f) {
    if (closed_meanwhile) raise_closed(*proxy.notice, kProxy);
    raise_if_signalled();
    raise(PyExc_RuntimeError, f.message);
  } catch (const VexlorDbError&) {
    // The writer of a closed database cannot be had.
    if (proxy.closed()) raise_closed(*proxy.notice, kProxy);
    throw;
  }
}

constexpr Param kExecuteParams[] = {{"sql", conv::str}, {"params", conv::opt_tuple, kNone}};

nb::object execute(ConnectionProxy& self, ArgsOf<kExecuteParams> a) {
  const std::string& sql = a.str<"sql">();
  refuse_nul(sql);
  std::vector<SqlValue> params;
  if (a.has<"params">()) {
    nb::object tuple = a.object<"params">();
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
    params.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) params.push_back(to_sql_value(PyTuple_GET_ITEM(tuple.ptr(), i)));
  }
  const Result result = on_writer(self, [&](HostSqlScope& scope, sqlite3* db) {
    return run_statement(scope, db, sql, params);
  });
  return new_instance<CursorProxy>(
      CursorProxy{rows_to_python(result), result.rowcount, self.notice});
}

constexpr Param kScriptParams[] = {{"sql", conv::str}};

nb::object executescript(ConnectionProxy& self, ArgsOf<kScriptParams> a) {
  const std::string& script = a.str<"sql">();
  refuse_nul(script);
  on_writer(self, [&](HostSqlScope& scope, sqlite3* db) {
    std::string_view rest = script;
    while (!rest.empty()) {
      std::string_view tail;
      Stmt stmt = prepare(scope, db, rest, &tail);
      // A prepare that consumed nothing would be repeated forever.
      const bool advanced = tail.size() < rest.size();
      rest = tail;
      if (stmt != nullptr) {
        // A statement that yields rows is stepped once; its rows are ignored.
        const int rc = scope.step(stmt.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db);
      }
      if (!advanced) break;
    }
  });
  return nb::none();
}

nb::object commit(ConnectionProxy& self) {
  on_writer(self, [](HostSqlScope& /*scope*/, sqlite3* db) {
    if (sqlite3_get_autocommit(db) != 0) return;  // no transaction open
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
  });
  return nb::none();
}

nb::object fetchall(CursorProxy& self) {
  self.check_open();
  return checked(PyList_GetSlice(self.rows.ptr(), 0, PY_SSIZE_T_MAX));
}

nb::object fetchone(CursorProxy& self) {
  self.check_open();
  if (nb::len(self.rows) == 0) return nb::none();
  return self.rows[0];
}

nb::object rowcount(CursorProxy& self) { return nb::int_(self.rowcount); }

const Registration kConnectionMembers(
    "ConnectionProxy",
    {
        method<execute>({.name = "execute"}),
        method<executescript>({.name = "executescript"}),
        method<commit>({.name = "commit"}),
    });

const Registration kCursorMembers(
    "CursorProxy",
    {
        method<fetchall>({.name = "fetchall"}),
        method<fetchone>({.name = "fetchone"}),
        property<rowcount>({.name = "rowcount"}),
    });

}  // namespace

nb::object make_connection_proxy(std::shared_ptr<VexlorDB> engine,
                                 std::shared_ptr<const CloseNotice> notice) {
  return new_instance<ConnectionProxy>(std::move(engine), std::move(notice));
}

void add_sql_proxy_classes(nb::module_& m) {
  // The types are reachable only through VexlorDB._conn and execute(), not
  // as module attributes. Without the module's reference, each type would
  // be held only by the descriptors in its own dict (a cycle the garbage
  // collector frees), so a reference that is never released keeps them alive.
  // The stub names them with a leading underscore, as types the module does
  // not export.
  define_class<ConnectionProxy>(m, "ConnectionProxy", "ConnectionProxy", {}, {},
                                "_ConnectionProxy")
      .inc_ref();
  define_class<CursorProxy>(m, "CursorProxy", "CursorProxy", {}, {}, "_CursorProxy").inc_ref();
  nb::delattr(m, "ConnectionProxy");
  nb::delattr(m, "CursorProxy");
}

}  // namespace vexlordb::py
