// Python exceptions of the binding: the ten dedicated exception types, the
// mapping of engine errors onto Python exceptions, and small helpers that set
// a Python exception and unwind the C++ stack.
//
// Every C++ routine of the binding reports a Python-side failure by setting
// the Python error indicator and throwing nb::python_error (see raise()); the
// call trampolines of py_frame turn that, and every VexlorDbError, back into
// a Python exception at the boundary.
#ifndef VEXLORDB_PY_ERRORS_H_
#define VEXLORDB_PY_ERRORS_H_

#include <Python.h>

#include <string_view>

#include <nanobind/nanobind.h>

#include "base/error.h"

namespace vexlordb::py {

namespace nb = nanobind;

// The dedicated exception types, in the order the module publishes them.
enum class ExcType : uint8_t {
  Backpressure,
  CorrectionDeferredDuringReembed,
  BatchDeferredDuringReembed,
  IdempotencyConflict,
  InvalidIdempotencyKey,
  ProvenanceInconsistent,
  RecallContended,
  PackEmbedderMismatch,
  PackAlreadyMounted,
  PackSignatureInvalid,
};
inline constexpr size_t kExcTypeCount = 10;

// The type object of one dedicated exception (a subclass of RuntimeError
// named "vexlordb.<Name>"), created on first use and kept for the life of
// the process. Returns a borrowed reference; throws nb::python_error if the
// type cannot be created.
PyObject* exception_type(ExcType which);

// Publishes the ten exception types as module attributes, in order.
void add_exception_types(nb::module_& m);

// The Python exception type that an engine error of `kind` is raised as:
// ValueError, one of the dedicated types, or RuntimeError. Borrowed.
PyObject* python_type_for(ErrorKind kind);

// Sets the Python error indicator for an engine error (map_err): the type by
// kind, the single argument the error's display text.
void set_engine_error(const VexlorDbError& error);

// Sets the Python error indicator to `type` with `message` (decoded as
// UTF-8, invalid bytes replaced).
void set_error(PyObject* type, std::string_view message);
// Sets `type` with `message` and throws nb::python_error.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws nb::python_error for the exception already set.
[[noreturn]] void raise_current();
// Raises the engine error through set_engine_error.
[[noreturn]] void raise_engine_error(const VexlorDbError& error);

// Ordinary errors
//
// The binding drops an exception (to try another reading of an argument) or
// turns it into another one (to explain a refusal) only when it is an
// ordinary error: an instance of Exception other than MemoryError.
// KeyboardInterrupt, SystemExit, GeneratorExit and MemoryError always pass
// unchanged.

// True when `exc` (an exception type or instance) is an ordinary error.
bool is_ordinary_error(PyObject* exc);
// Clears the pending Python exception when it is an ordinary error;
// otherwise throws nb::python_error for it.
void drop_ordinary_error();
// Returns when the caught error `e` is ordinary (the caller drops or
// translates it); otherwise rethrows it. Call only inside the handler that
// caught `e`.
void rethrow_unless_ordinary(const nb::python_error& e);

// Owns the new reference a CPython call returned; when the call returned
// null, throws nb::python_error for the exception it set.
nb::object checked(PyObject* result);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_ERRORS_H_
