// nanobind's report, as the interpreter exits, of the instances of bound
// classes still alive ("nanobind: leaked 1 instances! ... likely caused by
// a reference counting issue").
//
// It is off unless the environment variable VEXLORDB_LEAK_REPORT is "1",
// as the project's test suite sets it. An object alive at exit is most
// often no leak of ours: a thread that was never joined holds it, or state
// the exit does not free does (another extension's cached logger, which
// reaches the root logger and so every handler on it, a handler that holds
// a database; a cache or registry of some library), and we cannot tell all
// such state from a reference the binding failed to give back. The text
// names nothing of the user's and asks for nothing they can do, so a user
// never sees it; a reference the binding fails to give back is ours to
// catch, which the tests do with the report on. (The switch is nanobind's
// own and covers every nanobind module that shares its internals.)
//
// With the report on, it is still switched off where it would name objects
// that are no leak: those a thread that was never joined still holds. Such
// a thread (a daemon thread, or one started below the threading module) is
// frozen by the exit with its frames, so what it holds is never freed.
//
// The decision is made by an atexit callback: those run after the
// threading module has joined the threads it must join and before modules
// are torn down, with every thread still alive and its frames intact. It
// follows references from the frames of every thread other than the
// exiting one (their local variables and the globals their code names;
// module namespaces are not entered: the exit clears those, so what only
// they hold is freed) and switches the report off when it reaches an
// instance of a class of this module.

#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace vexlordb::py {

namespace {

// Past this many objects the search stops and counts the objects as held:
// a graph that large is a live program's, not a leak's.
constexpr size_t kMaxObjectsVisited = size_t{1} << 20;

class HeldObjectSearch {
 public:
  explicit HeldObjectSearch(PyObject* module_name) : module_name_(module_name) {}

  // Whether an object of this module is reachable from what the frames of
  // the threads other than the calling one hold (push_frame).
  bool run() {
    PyThreadState* self = PyThreadState_Get();
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self));
         t != nullptr; t = PyThreadState_Next(t)) {
      if (t == self) continue;
      // A running frame shows the collector nothing of its variables (the
      // thread's stack is a root of its own), so they are read by name.
      PyFrameObject* frame = PyThreadState_GetFrame(t);  // a new reference, or null
      while (frame != nullptr) {
        nb::object held = nb::steal(reinterpret_cast<PyObject*>(frame));
        push_frame(held.ptr());
        frame = PyFrame_GetBack(frame);  // a new reference, or null
      }
    }
    if (pending_.empty()) return false;
    skip_module_namespaces();
    while (!pending_.empty()) {
      if (seen_.size() > kMaxObjectsVisited) return true;
      PyObject* obj = pending_.back();
      pending_.pop_back();
      if (is_ours(obj)) return true;
      if (PyModule_Check(obj) || !PyObject_IS_GC(obj)) continue;
      traverseproc traverse = Py_TYPE(obj)->tp_traverse;
      if (traverse != nullptr) traverse(obj, &HeldObjectSearch::visit, this);
    }
    return false;
  }

 private:
  static int visit(PyObject* obj, void* search) {
    if (obj != nullptr) static_cast<HeldObjectSearch*>(search)->push(obj);
    return 0;
  }

  // What a running frame holds: the values of its local variables (its
  // f_locals mapping), and of the globals its code names, which it may have
  // on its stack (a daemon thread inside db.recall() of a global db). Kept
  // alive for the search.
  void push_frame(PyObject* frame) {
    nb::object locals = attr(frame, "f_locals");
    nb::object values = locals.is_valid() ? nb::steal(PyMapping_Values(locals.ptr()))
                                          : nb::object();
    if (values.is_valid()) keep(std::move(values));
    PyErr_Clear();
    nb::object code = attr(frame, "f_code");
    nb::object names = code.is_valid() ? attr(code.ptr(), "co_names") : nb::object();
    nb::object globals = attr(frame, "f_globals");
    if (!names.is_valid() || !PyTuple_Check(names.ptr()) || !globals.is_valid() ||
        !PyDict_Check(globals.ptr())) {
      return;
    }
    nb::object named = nb::steal(PyList_New(0));
    if (!named.is_valid()) {
      PyErr_Clear();
      return;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
      PyObject* value = PyDict_GetItemWithError(globals.ptr(), PyTuple_GET_ITEM(names.ptr(), i));
      if (value != nullptr && PyList_Append(named.ptr(), value) != 0) break;
    }
    PyErr_Clear();
    keep(std::move(named));
  }

  // The attribute, or an invalid object (the error cleared).
  static nb::object attr(PyObject* obj, const char* name) {
    nb::object value = nb::steal(PyObject_GetAttrString(obj, name));
    if (!value.is_valid()) PyErr_Clear();
    return value;
  }

  void keep(nb::object obj) {
    push(obj.ptr());
    kept_.push_back(std::move(obj));
  }

  void push(PyObject* obj) {
    if (seen_.insert(obj).second) pending_.push_back(obj);
  }

  // Marks every imported module's namespace as seen, so the search never
  // enters one (a function's globals, say).
  void skip_module_namespaces() {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (modules == nullptr || !PyDict_Check(modules)) return;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* module = nullptr;
    while (PyDict_Next(modules, &pos, &key, &module)) {
      if (PyModule_Check(module)) seen_.insert(PyModule_GetDict(module));
    }
  }

  bool is_ours(PyObject* obj) {
    if (!nb::inst_check(obj)) return false;
    PyTypeObject* type = Py_TYPE(obj);
    auto [it, added] = type_is_ours_.try_emplace(type, false);
    if (added) {
      PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
      if (name == nullptr) {
        PyErr_Clear();
      } else {
        it->second = PyObject_RichCompareBool(name, module_name_, Py_EQ) == 1;
        if (PyErr_Occurred()) PyErr_Clear();
        Py_DECREF(name);
      }
    }
    return it->second;
  }

  PyObject* module_name_;  // owned by the exit callback
  std::vector<nb::object> kept_;
  std::unordered_set<PyObject*> seen_;
  std::vector<PyObject*> pending_;
  std::unordered_map<PyTypeObject*, bool> type_is_ours_;
};

}  // namespace

// Turns the report off, or (VEXLORDB_LEAK_REPORT=1) registers the exit
// check for the classes of module `m`. The module's name is kept by the
// callback.
void configure_leak_report(nb::module_& m) {
  const char* wanted = std::getenv("VEXLORDB_LEAK_REPORT");
  if (wanted == nullptr || std::strcmp(wanted, "1") != 0) {
    nb::set_leak_warnings(false);
    return;
  }
  nb::object name = m.attr("__name__");
  nb::object check = nb::cpp_function([name] {
    if (HeldObjectSearch(name.ptr()).run()) nb::set_leak_warnings(false);
  });
  nb::module_::import_("atexit").attr("register")(check);
}

}  // namespace vexlordb::py
