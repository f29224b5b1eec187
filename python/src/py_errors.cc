#include "py_errors.h"

#include <array>
#include <string>

namespace vexlordb::py {

namespace {

struct ExcInfo {
  ErrorKind kind;  // the engine errors raised as this type
  const char* qualified_name;
  const char* doc;
};

// Engine error kinds, qualified names and docstrings, indexed by ExcType.
constexpr std::array<ExcInfo, kExcTypeCount> kExcInfo = {{
    {ErrorKind::Backpressure, "vexlordb.Backpressure",
     "The engine is saturated (pending-op queue or delta capacity); nothing was written. "
     "Retryable: back off and reissue the identical call. Keyed duplicate retries resolve even "
     "under saturation."},
    {ErrorKind::CorrectionDeferredDuringReembed, "vexlordb.CorrectionDeferredDuringReembed",
     "A re-embedding cutover is in flight; the correction was not applied. Retryable: reissue "
     "verbatim after the cutover completes."},
    {ErrorKind::BatchDeferredDuringReembed, "vexlordb.BatchDeferredDuringReembed",
     "A re-embedding cutover is in flight; the WHOLE batch was deferred and nothing was written. "
     "Retryable: reissue the identical batch. Fully keyed duplicate batches resolve without "
     "deferring."},
    {ErrorKind::IdempotencyConflict, "vexlordb.IdempotencyConflict",
     "An idempotency claim could not resolve to a hit. USUALLY: the same key was already "
     "committed with a DIFFERENT payload \xe2\x80\x94 the first write's content stands, the "
     "message carries the existing rid, and the fix is to change the key or the payload (not "
     "retryable as-is). The variant also covers anomalous claim states (a crashed prior attempt, "
     "an engine-invariant violation), some of which the message marks as retryable \xe2\x80\x94 "
     "read it before deciding, but branch on this TYPE to know you are in claim-resolution "
     "territory at all."},
    {ErrorKind::InvalidIdempotencyKey, "vexlordb.InvalidIdempotencyKey",
     "The idempotency key is empty, whitespace-only, or longer than 512 bytes. Not retryable "
     "as-is: fix the key."},
    {ErrorKind::ProvenanceInconsistent, "vexlordb.ProvenanceInconsistent",
     "The write's declared provenance is internally inconsistent (e.g. source=inference claiming "
     "kind=fact without confirmation/verification) and the anti-laundering gate refused it. Not "
     "retryable as-is: fix the declaration or raise the confidence basis."},
    {ErrorKind::RecallContended, "vexlordb.RecallContended",
     "A recall lost a bounded read-contention race (writer-priority lock tuning). Nothing is "
     "wrong with the query. Retryable: back off briefly and reissue the identical recall."},
    {ErrorKind::PackEmbedderMismatch, "vexlordb.PackEmbedderMismatch",
     "The pack's vectors are not provably in this database's embedding space, so mounting it "
     "would return confident nonsense rather than an error \xe2\x80\x94 the query is encoded "
     "once, by the host's embedder, and searched against both indexes. Not retryable: rebuild the "
     "pack with the host's embedder. If the spaces are merely UNPROVEN (a legacy database with no "
     "recorded embedder identity) rather than known to differ, mount with "
     "allow_unverified_embedder=True to accept that risk explicitly."},
    {ErrorKind::PackAlreadyMounted, "vexlordb.PackAlreadyMounted",
     "A pack with this origin@version is already mounted. Not retryable as-is: unmount it first, "
     "or mount a different version."},
    {ErrorKind::PackSignatureInvalid, "vexlordb.PackSignatureInvalid",
     "The pack claims a signature that does not verify: it was modified after signing or the "
     "signature is forged. There is no legitimate state that produces this and no override "
     "\xe2\x80\x94 re-download the pack from its publisher."},
}};

// One type object per kind, created under the interpreter lock on first use.
// Creating an exception type runs no Python code that could release the
// lock, so check-then-store cannot race.
std::array<PyObject*, kExcTypeCount> g_types{};

}  // namespace

PyObject* exception_type(ExcType which) {
  const size_t i = static_cast<size_t>(which);
  if (g_types[i] == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc(kExcInfo[i].qualified_name, kExcInfo[i].doc,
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
