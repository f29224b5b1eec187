// The engine's one write-transaction primitive.
//
// WriteTransaction opens a transaction with BEGIN IMMEDIATE on a connection
// the caller holds, and rolls it back when it ends without commit() (an
// exception unwinding through it included). WriteScope is the same over the
// writer connection's guard: it holds the writer's mutex from the BEGIN to
// its end, so work that must follow the commit before any other writer runs
// (storing a setting's in-memory copy) goes between commit() and the end of
// the scope.
//
// A transaction the engine did not open is never joined. If the connection
// is already inside a transaction when the primitive starts (a host began
// one through the SQL proxy and left it open), the primitive refuses with a
// Database error and writes nothing: otherwise the engine's write would
// report success and then vanish with the host's rollback or close.
//
// Units nested inside a write transaction are savepoints (savepoint.h).

#ifndef VEXLORDB_ENGINE_WRITE_SCOPE_H_
#define VEXLORDB_ENGINE_WRITE_SCOPE_H_

#include <vector>

#include "base/sqlite.h"
#include "engine/connections.h"
#include "engine/log_follower.h"

namespace vexlordb {

class WriteTransaction {
 public:
  // Throws Database when `conn` is already inside a transaction or the
  // BEGIN fails; nothing is open then. With a started `follower`, the
  // transaction reports the rows it adds to the followed tables, so that
  // the follower does not take them for another engine's (log_follower.h),
  // and raises the file's write count (write_count.h).
  explicit WriteTransaction(Connection& conn, LogFollower* follower = nullptr);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  // Commits. When the COMMIT fails it throws, and the transaction is rolled
  // back when the object ends. With a started follower, first refuses
  // (InvalidInput) a transaction of an engine whose file another engine
  // has since filled with vectors of another dimension (vector_dim_guard.h).
  void commit();

 private:
  Connection& conn_;
  bool open_ = false;
  LogFollower* follower_ = nullptr;
  std::vector<int64_t> ends_before_;  // empty when nothing is followed
  uint64_t write_count_ = 0;          // the file's, as this transaction raised it
};

// With a started follower, the scope's transaction reports the rows it
// adds to the followed tables (see WriteTransaction).
class WriteScope {
 public:
  explicit WriteScope(ConnectionGuard writer, LogFollower* follower = nullptr);
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  Connection& conn() const { return *writer_; }
  void commit();

 private:
  ConnectionGuard writer_;  // first in, last out: the lock outlives the transaction
  WriteTransaction tx_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_WRITE_SCOPE_H_
