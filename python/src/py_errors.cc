#include "py_errors.h"

#include <array>
#include <string>
#include <string_view>

#include "py_stub_docs.h"

namespace vexlordb::py {

namespace {

struct ExcInfo {
  ErrorKind kind;  // the engine errors raised as this type
  const char* qualified_name;
};

// Engine error kinds and qualified names, indexed by ExcType. The
// docstrings are the stub's (see "Docstrings" in py_frame.h).
constexpr std::array<ExcInfo, kExcTypeCount> kExcInfo = {{
    {ErrorKind::Backpressure, "vexlordb.Backpressure"},
    {ErrorKind::CorrectionDeferredDuringReembed, "vexlordb.CorrectionDeferredDuringReembed"},
    {ErrorKind::BatchDeferredDuringReembed, "vexlordb.BatchDeferredDuringReembed"},
    {ErrorKind::IdempotencyConflict, "vexlordb.IdempotencyConflict"},
    {ErrorKind::InvalidIdempotencyKey, "vexlordb.InvalidIdempotencyKey"},
    {ErrorKind::ProvenanceInconsistent, "vexlordb.ProvenanceInconsistent"},
    {ErrorKind::RecallContended, "vexlordb.RecallContended"},
    {ErrorKind::PackEmbedderMismatch, "vexlordb.PackEmbedderMismatch"},
    {ErrorKind::PackAlreadyMounted, "vexlordb.PackAlreadyMounted"},
    {ErrorKind::PackSignatureInvalid, "vexlordb.PackSignatureInvalid"},
}};

// One type object per kind, created under the interpreter lock on first use.
// Creating an exception type runs no Python code that could release the
// lock, so check-then-store cannot race.
std::array<PyObject*, kExcTypeCount> g_types{};

}  // namespace

PyObject* exception_type(ExcType which) {
  const size_t i = static_cast<size_t>(which);
  if (g_types[i] == nullptr) {
    std::string_view qualified = kExcInfo[i].qualified_name;
    const char* doc = stub_docstring(qualified.substr(qualified.rfind('.') + 1));
    PyObject* type = PyErr_NewExceptionWithDoc(kExcInfo[i].qualified_name, doc,
                                               PyExc_RuntimeError, nullptr);
    if (type == nullptr) {
      // Keep the cause visible: the new error chains onto the failure.
      nb::chain_error(PyExc_RuntimeError, "Failed to initialize new exception type.");
      raise_current();
    }
    g_types[i] = type;  // owned for the life of the process
  }
  return g_types[i];
}

void add_exception_types(nb::module_& m) {
  for (size_t i = 0; i < kExcTypeCount; ++i) {
    PyObject* type = exception_type(static_cast<ExcType>(i));
    std::string_view qualified = kExcInfo[i].qualified_name;
    std::string name(qualified.substr(qualified.rfind('.') + 1));
    m.attr(name.c_str()) = nb::borrow(type);
  }
}

PyObject* python_type_for(ErrorKind kind) {
  if (kind == ErrorKind::MissingQuery) return PyExc_ValueError;
  for (size_t i = 0; i < kExcTypeCount; ++i) {
    if (kExcInfo[i].kind == kind) return exception_type(static_cast<ExcType>(i));
  }
  return PyExc_RuntimeError;
}

void set_engine_error(const VexlorDbError& error) {
  PyObject* type = nullptr;
  try {
    type = python_type_for(error.kind());
  } catch (nb::python_error& e) {
    e.restore();  // the type could not be created: report that instead
    return;
  }
  set_error(type, error.message());
}

void set_error(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return;  // the decoding failure is the error set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw nb::python_error();
}

nb::object checked(PyObject* result) {
  if (result == nullptr) raise_current();
  return nb::steal(result);
}

void raise_current() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw nb::python_error();
}

bool is_ordinary_error(PyObject* exc) {
  return PyErr_GivenExceptionMatches(exc, PyExc_Exception) != 0 &&
         PyErr_GivenExceptionMatches(exc, PyExc_MemoryError) == 0;
}

void drop_ordinary_error() {
  PyObject* pending = PyErr_Occurred();
  if (pending == nullptr) return;
  if (!is_ordinary_error(pending)) throw nb::python_error();
  PyErr_Clear();
}

void rethrow_unless_ordinary(const nb::python_error& e) {
  if (!is_ordinary_error(e.type().ptr())) throw;
}

void raise_engine_error(const VexlorDbError& error) {
  set_engine_error(error);
  throw nb::python_error();
}

}  // namespace vexlordb::py
