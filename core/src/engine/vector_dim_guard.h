// Keeps two engines that opened one file at two dimensions from both
// storing vectors in it.
//
// The open refuses a file whose vectors have another dimension than the one
// it is opened at (check_open_dimension, engine/index_rows.h). A file that
// holds no vector yet opens at any dimension, so two engines (two objects
// in one process, or two processes) can have it open at two. Until an
// engine has seen the file hold vectors of its own dimension, at its open
// or after a commit of its own, each of its write transactions checks,
// before its COMMIT, that no vector of the index's rows has another
// dimension. When one has, another engine stored it since the open: the
// transaction is refused (InvalidInput, naming both dimensions) and rolled
// back, so the first engine to commit a vector keeps the file at its
// dimension. A settled engine checks nothing.

#ifndef VEXLORDB_ENGINE_VECTOR_DIM_GUARD_H_
#define VEXLORDB_ENGINE_VECTOR_DIM_GUARD_H_

#include <atomic>
#include <cstddef>

#include "base/encryption.h"
#include "base/sqlite.h"

namespace vexlordb {

class VectorDimGuard {
 public:
  // Called once by the open, before the engine writes: `dim` is the
  // engine's dimension, `settled` whether the file holds vectors of it.
  // `provider` (null without encryption) must outlive the guard. A guard
  // never armed (an in-memory database has no other engine) checks nothing.
  void arm(size_t dim, const EncryptionProvider* provider, bool settled);

  // Inside a write transaction on `conn`, before its COMMIT. Throws
  // InvalidInput when a stored vector has another dimension. True when the
  // file holds vectors and all of them have this engine's dimension: the
  // caller then settles the guard once its COMMIT has succeeded.
  bool check(Connection& conn) const;
  void settle() { settled_.store(true, std::memory_order_release); }

 private:
  size_t dim_ = 0;
  const EncryptionProvider* provider_ = nullptr;
  std::atomic<bool> settled_{true};
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_VECTOR_DIM_GUARD_H_
