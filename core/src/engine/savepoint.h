// A named SQL savepoint that rolls back unless released.
//
// The guard borrows a connection its caller holds under the writer mutex.
// Inside a transaction it is a nested unit. On a connection in none (the
// open's schema steps) it opens a write transaction of its own first
// (WriteTransaction, BEGIN IMMEDIATE) and ends it with the savepoint: a
// savepoint alone would begin a deferred transaction, and its first write
// after a read could not wait for another connection's write (SQLite
// answers "database is locked" at once instead of waiting out the busy
// timeout). A unit that changes nothing still writes nothing to the file.
// Names are fixed identifiers of the calling code ("artifact_repair",
// "weight_swap", "importance_recal", "link_core_txn", "schema_script",
// "schema_migration_step", "schema_seeds", "post_record_claim", "drain_entry",
// "host_temp_alter"), never outside input.

#ifndef VEXLORDB_ENGINE_SAVEPOINT_H_
#define VEXLORDB_ENGINE_SAVEPOINT_H_

#include <optional>
#include <string_view>

#include "base/sqlite.h"
#include "engine/write_scope.h"

namespace vexlordb {

class SavepointGuard {
 public:
  // Runs "SAVEPOINT {name}" (after "BEGIN IMMEDIATE" on a connection in no
  // transaction); throws Database when that fails.
  SavepointGuard(Connection& conn, std::string_view name);
  // Rolls back to the savepoint and releases it unless release() succeeded
  // (and the transaction the guard opened, if any); errors of that rollback
  // are ignored.
  ~SavepointGuard();
  SavepointGuard(const SavepointGuard&) = delete;
  SavepointGuard& operator=(const SavepointGuard&) = delete;

  // Runs "RELEASE {name}", then commits the transaction the guard opened,
  // if any. On failure throws, and the destructor rolls back.
  void release();

 private:
  Connection& conn_;
  std::string_view name_;
  // Engaged when the guard began the transaction; declared first, so it
  // begins before the savepoint and ends after the destructor's rollback.
  std::optional<WriteTransaction> transaction_;
  bool released_ = false;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SAVEPOINT_H_
