// The binding object behind the Python class VexlorDB, shared by every
// method family in py_engine/.
#ifndef VEXLORDB_PY_ENGINE_PY_VEXLORDB_H_
#define VEXLORDB_PY_ENGINE_PY_VEXLORDB_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/fork.h"
#include "engine/engine.h"
#include "engine/workers.h"
#include "py_frame.h"
#include "py_sql_proxy.h"

namespace vexlordb::py {

namespace nb = nanobind;

// The Python face of one engine.
//
// Invariants:
//  - `inner` holds the engine from construction until close(); a null
//    `inner` means closed. Only methods declared without needs_open run on
//    a closed object.
//  - `embedder` is the host's embedder object, or null. The engine never
//    sees it: only embed_text() calls it, with the interpreter lock held.
//  - `workers` owns the background threads; they hold weak references to
//    the engine and never call into Python. They are stopped and joined
//    with the interpreter lock released and outside any EngineWork stretch
//    (stop_workers()), before this object lets go of the engine, so that
//    the last strong reference is this object's when no proxy holds one.
//  - `close_notice` is shared with the SQL proxies taken from `_conn` and
//    their cursors; close() sets it before the engine closes, and they
//    refuse every call from then on.
//  - An object inherited by a forked child (inherited()) is never used:
//    every member but close() refuses it, and letting go of it neither
//    joins threads nor closes the database; the engine's guards and
//    connection pools leak what belongs to the parent.
class PyVexlorDB {
 public:
  static constexpr const char* kClosedMessage = "VexlorDB is closed";
  static constexpr const char* kInheritedMessage =
      "this VexlorDB was opened by the parent process; open the database again in the child";

  // Takes the engine (normally its only strong reference) and starts the
  // recommended number of background workers over it.
  PyVexlorDB(std::shared_ptr<VexlorDB> engine, nb::object embedder);
  // Needs the interpreter lock; releases it while the workers are joined
  // and the engine is let go.
  ~PyVexlorDB();
  PyVexlorDB(const PyVexlorDB&) = delete;
  PyVexlorDB& operator=(const PyVexlorDB&) = delete;

  bool closed() const { return inner == nullptr; }
  bool inherited() const { return stamp_.inherited(); }
  BorrowFlag& borrow_flag() { return borrow_; }
  // The open engine; only for members that passed the closed check.
  VexlorDB& engine() const { return *inner; }

  // Stops and joins the workers with the interpreter lock released, outside
  // any EngineWork stretch. Called with the interpreter lock held.
  void stop_workers();
  // Starts the recommended number of workers over `inner`.
  void start_workers();
  // Stops the workers, then lets go of the engine inside engine_call();
  // when `close_engine` is set, closes the database first, whatever other
  // holders (SQL proxies) the engine has. Leaves the object closed.
  void release_engine(bool close_engine);

  std::shared_ptr<VexlorDB> inner;
  nb::object embedder;
  std::unique_ptr<workers::AllWorkerGuards> workers;
  std::shared_ptr<CloseNotice> close_notice;

 private:
  BorrowFlag borrow_;
  ProcessStamp stamp_;
};

// A new Python VexlorDB over an open engine, with its workers started; the
// host embedder may be None. Used by the constructors and by every other
// owner of engines that hands them to Python.
nb::object from_engine(std::shared_ptr<VexlorDB> engine, nb::object embedder);

// What a host embedder's vector is checked against, which decides what a
// refusal advises: the dimension of an open database (set_embedder), the
// constructor's embedding_dim (before the open), a tenant's dimension
// (TenantManager.get, before the open), or, for a text embedded later, the
// database's dimension, which the embedder's probe gave once.
enum class EmbedderCheck { kDatabase, kOpenArgument, kTenant, kLaterText };

// Calls a host embedder's encode() once, with the text
// "__vexlordb_probe__", and checks that it gives a vector of `dim` finite
// numbers (of any length when no dim is given). An ordinary error raised by
// encode(), or a missing encode, raises TypeError explaining what an
// embedder is; a result that reads as no vector (a complex or object array
// included) raises the TypeError of embed_text(); a vector of another
// length, or one holding NaN or an infinity, raises ValueError naming the
// embedder's type and both dimensions, with the advice `check` gives. Any
// other exception (KeyboardInterrupt, ...) passes unchanged. The probe's
// vector is discarded.
void probe_host_embedder(nb::handle embedder, std::optional<size_t> dim, EmbedderCheck check);

// The vector of `text` for a method that was given a text instead of a
// vector: the engine's embedder when one is attached (called through
// engine_call()), else the host's embedder object (its encode(text), read
// as a vector of floats or through tolist(), with the interpreter lock
// held; a result that reads as neither raises the TypeError set_embedder
// raises for it, naming what came back), else RuntimeError with the
// NoEmbedder text. A host vector that is not the database's dimension, or
// holds a value that is not finite, raises the ValueError of the probe,
// naming the embedder (its length goes unchecked when `engine` is null: the
// object is closed).
// The caller's reference keeps the engine alive while the interpreter lock
// is released.
std::vector<float> embed_text(const std::shared_ptr<VexlorDB>& engine, nb::handle embedder,
                              std::string_view text);
inline std::vector<float> embed_text(const PyVexlorDB& self, std::string_view text) {
  return embed_text(std::shared_ptr<VexlorDB>(self.inner), self.embedder, text);
}

// A module function's VexlorDB argument: the object itself, as an
// nb::object; TypeError for any other object. The function takes its hold
// on it (borrow and closed check) as a method of it would.
namespace conv {
void vexlordb_object(PyObject* obj, Value& out);
inline constexpr Converter database = Converter::of<nb::object>(&vexlordb_object);
}  // namespace conv

// Creates the class VexlorDB in the module (its members come from every
// registration under the key "VexlorDB").
void add_vexlordb_class(nb::module_& m);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_ENGINE_PY_VEXLORDB_H_
