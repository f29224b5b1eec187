#include "py_frame.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "base/lock_handoff.h"
#include "base/strings.h"
#include "py_stub_docs.h"

namespace vexlordb::py {

namespace {

// Every registered member, in registration order. Never destroyed: the
// CPython descriptors point into it for the life of the process.
struct Registry {
  std::deque<Member> members;
  std::vector<std::string> errors;  // registration faults, raised at attach time
  std::deque<std::string> class_docs;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void raise_registration_errors() {
  Registry& r = registry();
  if (!r.errors.empty()) raise(PyExc_ImportError, r.errors.front());
}

// The default's Python object, built once; null for required, None and
// factory defaults, which have none.
PyObject* make_default(const Default& d) {
  switch (d.kind) {
    case Default::Kind::Int:
      return checked(PyLong_FromLongLong(d.int_value)).release().ptr();
    case Default::Kind::Float:
      return checked(PyFloat_FromDouble(d.float_value)).release().ptr();
    case Default::Kind::Bool:
      return Py_NewRef(d.bool_value ? Py_True : Py_False);
    case Default::Kind::Str:
      return checked(PyUnicode_FromString(d.str_value)).release().ptr();
    default:
      return nullptr;
  }
}

std::string default_repr(const Default& d, PyObject* value) {
  if (d.repr != nullptr) return d.repr;
  if (d.kind == Default::Kind::None) return "None";
  if (value == nullptr) return "...";
  return read_str(checked(PyObject_Repr(value)).ptr());
}

// "(a, b=None, *, c=1)" with `self_marker` ("$self" or "") in front.
std::string signature_text(const Member& m, std::string_view self_marker) {
  std::string out = "(";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (!self_marker.empty()) {
    sep();
    out += self_marker;
  }
  bool star = false;
  for (size_t i = 0; i < m.params.size(); ++i) {
    const Param& p = m.params[i];
    if (p.kw_only && !star) {
      sep();
      out += "*";
      star = true;
    }
    sep();
    out += p.name;
    if (p.def.kind != Default::Kind::Required) {
      out += "=";
      out += default_repr(p.def, m.defaults[i]);
    }
  }
  out += ")";
  return out;
}

// The member's docstring proper: the stub's entry of `doc_key` when there
// is one (null: the member is not in the stub), else its Decl::doc. A
// member documented in both places is refused, so that its text has one
// source.
std::string member_doc(const Member& m, const char* doc_key) {
  const char* stub = doc_key == nullptr ? nullptr : stub_docstring(doc_key);
  if (stub == nullptr) return m.decl.doc;
  if (*m.decl.doc != '\0') {
    raise(PyExc_ImportError, str_cat(m.qualified_name,
                                     " has a docstring in the stub and in its declaration: "
                                     "keep the stub's"));
  }
  return stub;
}

// Builds the member's default objects and its docstring, once.
void prepare_member(Member& m, const char* doc_key) {
  if (!m.full_doc.empty()) return;
  if (m.kind == MemberKind::Property) {
    m.full_doc = member_doc(m, doc_key);
    return;
  }
  m.defaults.clear();
  for (const Param& p : m.params) m.defaults.push_back(make_default(p.def));
  // A method's signature names its receiver; the constructor's line is
  // built into the class docstring by class_doc().
  const std::string_view self_marker = m.kind == MemberKind::Method ? "$self" : "";
  m.full_doc =
      str_cat(m.decl.name, signature_text(m, self_marker), "\n--\n\n", member_doc(m, doc_key));
}

void fill_method_def(Member& m) {
  m.method_def.ml_name = m.decl.name;
  m.method_def.ml_meth = reinterpret_cast<PyCFunction>(m.trampoline);
  m.method_def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  m.method_def.ml_doc = m.full_doc.c_str();
}

std::string quote_list(const std::vector<const char*>& names) {
  // 'a', 'a' and 'b', 'a', 'b' and 'c'
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += str_cat("'", names[i], "'");
  }
  return out;
}

[[noreturn]] void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }

// Re-raises a conversion failure of parameter `name`: TypeError,
// OverflowError and ValueError get the "argument '<name>': " prefix and keep
// their type; any other exception passes unchanged.
[[noreturn]] void reraise_for_argument(nb::python_error& e, const char* name) {
  PyObject* type = e.type().ptr();
  if (type == PyExc_TypeError || type == PyExc_OverflowError || type == PyExc_ValueError) {
    raise(type, str_cat("argument '", name, "': ", display_text(e.value().ptr())));
  }
  e.restore();
  throw nb::python_error();
}

// The item array of a tuple, which its positional values and keyword names
// are bound from in place.
PyObject* const* tuple_items(PyObject* tuple) {
  return reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
}

// Binding and conversion over positional values and keyword (name, value)
// pairs.
Args bind(const Member& m, PyObject* const* pos, Py_ssize_t npos, PyObject* const* kwnames,
          PyObject* const* kwvalues, Py_ssize_t nkw) {
  const std::span<const Param> params = m.params;
  const size_t n = params.size();
  std::vector<PyObject*> given(n, nullptr);

  size_t max_positional = 0;
  size_t min_positional = 0;
  for (const Param& p : params) {
    if (p.kw_only) break;
    ++max_positional;
    if (p.def.kind == Default::Kind::Required) min_positional = max_positional;
  }
  if (static_cast<size_t>(npos) > max_positional) {
    std::string takes;
    if (max_positional == min_positional) {
      takes = str_cat(max_positional, " positional argument", max_positional == 1 ? "" : "s");
    } else {
      takes = str_cat("from ", min_positional, " to ", max_positional, " positional arguments");
    }
    raise_type_error(str_cat(m.qualified_name, "() takes ", takes, " but ", npos,
                             npos == 1 ? " was" : " were", " given"));
  }
  for (Py_ssize_t i = 0; i < npos; ++i) given[i] = pos[i];

  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = kwnames[k];
    size_t index = n;
    for (size_t i = 0; i < n; ++i) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
        index = i;
        break;
      }
    }
    if (index == n) {
      const std::string given_name = read_str(checked(PyObject_Str(key)).ptr());
      std::vector<std::string_view> names;
      for (const Param& p : params) names.emplace_back(p.name);
      const std::string_view nearest = nearest_name(given_name, names);
      raise_type_error(str_cat(m.qualified_name, "() got an unexpected keyword argument '",
                               given_name, "'",
                               nearest.empty() ? "" : str_cat(" (did you mean '", nearest, "'?)")));
    }
    if (given[index] != nullptr) {
      raise_type_error(str_cat(m.qualified_name, "() got multiple values for argument '",
                               params[index].name, "'"));
    }
    given[index] = kwvalues[k];
  }

  std::vector<const char*> missing_pos;
  std::vector<const char*> missing_kw;
  for (size_t i = 0; i < n; ++i) {
    if (given[i] == nullptr && params[i].def.kind == Default::Kind::Required) {
      (params[i].kw_only ? missing_kw : missing_pos).push_back(params[i].name);
    }
  }
  if (!missing_pos.empty() || !missing_kw.empty()) {
    const bool positional = !missing_pos.empty();
    const auto& names = positional ? missing_pos : missing_kw;
    raise_type_error(str_cat(m.qualified_name, "() missing ", names.size(), " required ",
                             positional ? "positional" : "keyword-only", " argument",
                             names.size() == 1 ? "" : "s", ": ", quote_list(names)));
  }

  Args args(n);
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    PyObject* obj = given[i];
    nb::object computed;
    if (obj == nullptr) {
      if (p.def.kind == Default::Kind::None) continue;  // no value
      if (p.def.kind == Default::Kind::Factory) {
        computed = p.def.factory();
        obj = computed.ptr();
      } else {
        obj = m.defaults[i];
      }
    }
    if (obj == Py_None && p.conv.none_ok) continue;  // no value
    try {
      p.conv.convert(obj, args.slot(i));
    } catch (nb::python_error& e) {
      reraise_for_argument(e, p.name);
    } catch (const NanRefused& e) {
      raise_engine_error(VexlorDbError::NanBound(m.decl.name, str_cat(p.name, e.part)));
    }
  }
  return args;
}

}  // namespace

// ---------------------------------------------------------------------------
// Args and borrow flags

void Args::wrong_type(size_t i) {
  throw std::logic_error(str_cat("internal error: argument ", i, " read as the wrong type"));
}

namespace {

// Borrow waits of every object share one signal: a release bumps the
// generation (with the interpreter lock held, under the mutex) and wakes
// the waiters, who look at their own flag again. Never destroyed: a parked
// or late thread may still reach it at exit.
struct BorrowSignal {
  std::mutex mu;
  std::condition_variable released;
  uint64_t generation = 0;  // guarded by mu
  uint64_t waiters = 0;     // changed with the interpreter lock held
};

BorrowSignal& borrow_signal() {
  static BorrowSignal* signal = new BorrowSignal();
  return *signal;
}

// How long a wait lasts before signals are checked (KeyboardInterrupt).
constexpr std::chrono::milliseconds kSignalCheckEvery(100);

}  // namespace

namespace {

// The threads inside relock_or_park(), waiting for the interpreter lock.
LockHandoff g_taking_lock_back;

// How long yield_interpreter() leaves the lock to a returning thread at
// most, and how often it looks whether that thread has taken it.
constexpr auto kYieldAtMost = std::chrono::milliseconds(1);
constexpr auto kYieldLookEvery = std::chrono::microseconds(10);

// glibc keeps a thread's freed small blocks in fast bins and merges them
// all when the thread next asks for a block of 1 KiB or more that its
// per-thread cache cannot serve, as this one.
constexpr size_t kMergingRequest = 4096;

// Has the calling thread's allocator merge the small blocks it freed. After
// engine work that freed many (a batch's rows, a recall's candidates) the
// merge takes milliseconds; done here, before the interpreter lock is taken
// back, it no longer runs inside the first Python allocation of that size
// (a result list growing), which would hold the lock through it while other
// threads wait.
void merge_freed_blocks() noexcept {
#if defined(__GLIBC__)
  void* block = std::malloc(kMergingRequest);
  // Kept opaque, so the pair is not folded away.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
#endif
}

// relock_or_park() without the merge.
void take_back_or_park(PyThreadState* state) noexcept {
  g_taking_lock_back.waiting();
  try {
    PyEval_RestoreThread(state);
    g_taking_lock_back.got();
  } catch (...) {
    g_taking_lock_back.gave_up();
    // The forced unwind of a thread ended at interpreter exit; see the
    // declaration. The handler never completes, so the unwind never goes
    // on and the process is not ended by it.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace

void relock_or_park(PyThreadState* state) noexcept {
  merge_freed_blocks();
  take_back_or_park(state);
}

// The converting thread freed nothing worth merging between two pieces.
void yield_interpreter() {
  PyThreadState* state = PyEval_SaveThread();
  g_taking_lock_back.let_one_in(kYieldAtMost, kYieldLookEvery);
  take_back_or_park(state);
}

namespace detail {

namespace {

// How often a thread waiting for interruptible engine work runs the signal
// handlers.
constexpr std::chrono::milliseconds kInterruptCheckEvery(50);

}  // namespace

bool run_interruptible(const std::function<void()>& work, Interrupt& interrupt) {
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;  // guarded by mu
  PyThreadState* state = PyEval_SaveThread();
  std::thread worker;
  try {
    worker = std::thread([&] {
      {
        EngineWork stretch;
        work();
      }
      {
        std::lock_guard lock(mu);
        done = true;
      }
      ended.notify_all();
    });
  } catch (const std::system_error&) {
    {
      EngineWork stretch;
      work();
    }
    relock_or_park(state);
    return false;
  }
  bool raised = false;
  {
    std::unique_lock lock(mu);
    while (!ended.wait_for(lock, kInterruptCheckEvery, [&] { return done; })) {
      if (raised) continue;  // requested: only the work's end is awaited
      lock.unlock();
      take_back_or_park(state);
      raised = PyErr_CheckSignals() != 0;
      state = PyEval_SaveThread();
      if (raised) interrupt.request();
      lock.lock();
    }
  }
  worker.join();  // outside any EngineWork stretch: the work has ended
  relock_or_park(state);
  return raised;
}

}  // namespace detail

BorrowFlag::SharedHolder* BorrowFlag::shared_holder(unsigned long thread) {
  for (SharedHolder& h : shared_) {
    if (h.thread == thread) return &h;
  }
  return nullptr;
}

void BorrowFlag::wait_for_release() {
  BorrowSignal& signal = borrow_signal();
  uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(signal.mu);
    seen = signal.generation;
  }
  ++signal.waiters;
  {
    InterpreterUnlocked unlocked;
    std::unique_lock<std::mutex> lock(signal.mu);
    signal.released.wait_for(lock, kSignalCheckEvery,
                             [&] { return signal.generation != seen; });
  }
  --signal.waiters;
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void BorrowFlag::acquire(Borrow kind) {
  const unsigned long me = PyThread_get_thread_ident();
  if (kind == Borrow::Shared) {
    while (true) {
      SharedHolder* mine = shared_holder(me);
      if (exclusive_) {
        if (exclusive_owner_ == me) raise(PyExc_RuntimeError, "Already mutably borrowed");
      } else if (mine != nullptr) {
        ++mine->count;  // nested on this thread: never waits
        return;
      } else if (exclusive_waiting_ == 0) {
        shared_.push_back({me, 1});
        return;
      }
      wait_for_release();
    }
  }
  ++exclusive_waiting_;
  try {
    while (true) {
      if ((exclusive_ && exclusive_owner_ == me) || shared_holder(me) != nullptr) {
        raise(PyExc_RuntimeError, "Already borrowed");
      }
      if (!exclusive_ && shared_.empty()) break;
      wait_for_release();
    }
  } catch (...) {
    --exclusive_waiting_;
    throw;
  }
  --exclusive_waiting_;
  exclusive_ = true;
  exclusive_owner_ = me;
}

void BorrowFlag::upgrade() {
  const unsigned long me = PyThread_get_thread_ident();
  SharedHolder* mine = shared_holder(me);
  if (mine == nullptr || mine->count != 1) raise(PyExc_RuntimeError, "Already borrowed");
  release(Borrow::Shared);
  try {
    acquire(Borrow::Exclusive);
  } catch (...) {
    if (!exclusive_) shared_.push_back({me, 1});
    throw;
  }
}

void BorrowFlag::downgrade() {
  release(Borrow::Exclusive);
  shared_.push_back({PyThread_get_thread_ident(), 1});
}

void BorrowFlag::release(Borrow kind) {
  if (kind == Borrow::Shared) {
    SharedHolder* mine = shared_holder(PyThread_get_thread_ident());
    if (mine == nullptr) return;
    if (--mine->count == 0) {
      *mine = shared_.back();
      shared_.pop_back();
    }
  } else {
    exclusive_ = false;
    exclusive_owner_ = 0;
  }
  BorrowSignal& signal = borrow_signal();
  if (signal.waiters == 0) return;
  {
    std::lock_guard<std::mutex> lock(signal.mu);
    ++signal.generation;
  }
  signal.released.notify_all();
}

// ---------------------------------------------------------------------------
// Registry

Registration::Registration(const char* owner, std::initializer_list<MemberDef> members) {
  Registry& r = registry();
  for (const MemberDef& def : members) {
    if (*def.slot != nullptr) {
      r.errors.push_back(str_cat("member ", owner, ".", def.decl.name,
                                 " reuses the implementation of ", (*def.slot)->owner, ".",
                                 (*def.slot)->decl.name));
      continue;
    }
    for (const Member& other : r.members) {
      if (other.owner == owner && std::strcmp(other.decl.name, def.decl.name) == 0) {
        r.errors.push_back(str_cat("member ", owner, ".", def.decl.name, " is declared twice"));
      }
    }
    Member& m = r.members.emplace_back();
    m.kind = def.kind;
    m.owner = owner;
    m.decl = def.decl;
    m.params = def.params;
    m.trampoline = def.trampoline;
    m.qualified_name = def.kind == MemberKind::Function ? std::string(def.decl.name)
                       : def.kind == MemberKind::Constructor
                           ? std::string(owner)
                           : str_cat(owner, ".", def.decl.name);
    *def.slot = &m;
  }
}

void add_functions(nb::module_& m, const char* key, bool documented_in_stub) {
  raise_registration_errors();
  nb::object module_name = m.attr("__name__");
  for (Member& member : registry().members) {
    if (member.kind != MemberKind::Function || member.owner != key) continue;
    prepare_member(member, documented_in_stub ? member.decl.name : nullptr);
    fill_method_def(member);
    nb::object fn = checked(PyCFunction_NewEx(&member.method_def, m.ptr(), module_name.ptr()));
    if (PyObject_SetAttrString(m.ptr(), member.decl.name, fn.ptr()) != 0) raise_current();
  }
}

namespace detail {

Args bind_fastcall(const Member& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames == nullptr) return bind(m, args, nargs, nullptr, nullptr, 0);
  return bind(m, args, nargs, tuple_items(kwnames), args + nargs, PyTuple_GET_SIZE(kwnames));
}

Args bind_tuple(const Member& m, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t npos = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  PyObject* const* pos = args == nullptr ? nullptr : tuple_items(args);
  std::vector<PyObject*> names;
  std::vector<PyObject*> values;
  if (kwargs != nullptr) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  return bind(m, pos, npos, names.data(), values.data(),
              static_cast<Py_ssize_t>(names.size()));
}

void translate_exception() noexcept {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const VexlorDbError& e) {
    set_engine_error(e);
  } catch (const nb::cast_error& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

void drop_init_wrapper(PyObject* type) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  if (PyDict_DelItemString(dict, "__init__") != 0) raise_current();
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
}

Member* find_constructor(const char* key) {
  for (Member& m : registry().members) {
    if (m.kind == MemberKind::Constructor && m.owner == key) return &m;
  }
  return nullptr;
}

const char* class_doc(const char* name, const char* key, const char* stub_name) {
  raise_registration_errors();
  const char* doc = stub_docstring(stub_name);
  if (doc == nullptr) doc = "";
  Member* ctor = find_constructor(key);
  if (ctor == nullptr) return doc;
  prepare_member(*ctor, nullptr);
  return registry()
      .class_docs.emplace_back(str_cat(name, signature_text(*ctor, ""), "\n--\n\n", doc))
      .c_str();
}

void attach_members(PyObject* type, const char* key, std::span<const std::string_view> order,
                    const char* stub_name) {
  raise_registration_errors();
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
  // The members of the class, those named in `order` first, in its order.
  auto rank = [&](const Member* m) {
    const auto named = std::find(order.begin(), order.end(), m->decl.name);
    return static_cast<size_t>(named - order.begin());
  };
  std::vector<Member*> members;
  for (Member& m : registry().members) {
    if (m.owner == key) members.push_back(&m);
  }
  std::stable_sort(members.begin(), members.end(),
                   [&](const Member* a, const Member* b) { return rank(a) < rank(b); });
  for (Member* member : members) {
    Member& m = *member;
    const std::string doc_key = str_cat(stub_name, ".", m.decl.name);
    nb::object attr;
    switch (m.kind) {
      case MemberKind::Constructor:
      case MemberKind::Function:
        continue;
      case MemberKind::Method:
        prepare_member(m, doc_key.c_str());
        fill_method_def(m);
        attr = nb::steal(PyDescr_NewMethod(tp, &m.method_def));
        break;
      case MemberKind::StaticMethod: {
        prepare_member(m, doc_key.c_str());
        fill_method_def(m);
        nb::object fn = checked(PyCFunction_NewEx(&m.method_def, nullptr, nullptr));
        attr = nb::steal(PyStaticMethod_New(fn.ptr()));
        break;
      }
      case MemberKind::Property:
        prepare_member(m, doc_key.c_str());
        m.getset_def.name = m.decl.name;
        m.getset_def.get = reinterpret_cast<getter>(m.trampoline);
        m.getset_def.set = nullptr;
        m.getset_def.doc = m.full_doc.c_str();
        m.getset_def.closure = nullptr;
        attr = nb::steal(PyDescr_NewGetSet(tp, &m.getset_def));
        break;
    }
    if (!attr.is_valid()) raise_current();
    if (PyObject_SetAttrString(type, m.decl.name, attr.ptr()) != 0) raise_current();
  }
  PyType_Modified(tp);
}

}  // namespace detail

}  // namespace vexlordb::py
