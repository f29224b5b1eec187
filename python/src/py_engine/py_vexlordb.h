// The binding object behind the Python class VexlorDB, shared by every
// method family in py_engine/.
#ifndef VEXLORDB_PY_ENGINE_PY_VEXLORDB_H_
#define VEXLORDB_PY_ENGINE_PY_VEXLORDB_H_

#include <memory>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "engine/engine.h"
#include "engine/workers.h"
#include "py_frame.h"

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
//    the engine and never need the interpreter lock, so joining them with
//    the lock held cannot deadlock.
//  - Destruction releases inner, then the embedder, then the workers
//    (stopping and joining their threads).
class PyVexlorDB {
 public:
  static constexpr const char* kClosedMessage = "VexlorDB is closed";

  // Takes the engine (normally its only strong reference) and starts the
  // recommended number of background workers over it.
  PyVexlorDB(std::shared_ptr<VexlorDB> engine, nb::object embedder);
  ~PyVexlorDB();
  PyVexlorDB(const PyVexlorDB&) = delete;
  PyVexlorDB& operator=(const PyVexlorDB&) = delete;

  bool closed() const { return inner == nullptr; }
  BorrowFlag& borrow_flag() { return borrow_; }
  // The open engine; only for members that passed the closed check.
  VexlorDB& engine() const { return *inner; }

  std::shared_ptr<VexlorDB> inner;
  nb::object embedder;
  std::unique_ptr<workers::AllWorkerGuards> workers;

 private:
  BorrowFlag borrow_;
};

// A new Python VexlorDB over an open engine, with its workers started; the
// host embedder may be None. Used by the constructors and by every other
// owner of engines that hands them to Python.
nb::object from_engine(std::shared_ptr<VexlorDB> engine, nb::object embedder);

// The vector of `text` for a method that was given a text instead of a
// vector: the engine's embedder when one is attached, else the host's
// embedder object (its encode(text), read as a vector of floats or through
// tolist()), else RuntimeError with the NoEmbedder text. `engine` is null
// when the object is closed. The vector's length is not checked here.
std::vector<float> embed_text(VexlorDB* engine, nb::handle embedder, std::string_view text);
inline std::vector<float> embed_text(const PyVexlorDB& self, std::string_view text) {
  return embed_text(self.inner.get(), self.embedder, text);
}

// Creates the class VexlorDB in the module (its members come from every
// registration under the key "VexlorDB").
void add_vexlordb_class(nb::module_& m);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_ENGINE_PY_VEXLORDB_H_
