// A named SQL savepoint that rolls back unless released.
//
// The guard borrows a connection its caller holds under the writer mutex.
// Names are fixed identifiers of the calling code ("batch_record",
// "artifact_repair", "weight_swap", "importance_recal", "link_core_txn",
// "schema_script", "schema_migration_step", "schema_seeds", "post_record_claim", "drain_entry"),
// never outside input.

#ifndef VEXLORDB_ENGINE_SAVEPOINT_H_
#define VEXLORDB_ENGINE_SAVEPOINT_H_

#include <string_view>

#include "base/sqlite.h"

namespace vexlordb {

class SavepointGuard {
 public:
  // Runs "SAVEPOINT {name}"; throws Database when that fails.
  SavepointGuard(Connection& conn, std::string_view name);
  // Rolls back to the savepoint and releases it unless release() succeeded;
  // errors of that rollback are ignored.
  ~SavepointGuard();
  SavepointGuard(const SavepointGuard&) = delete;
  SavepointGuard& operator=(const SavepointGuard&) = delete;

  // Runs "RELEASE {name}". On failure throws, and the destructor rolls back.
  void release();

 private:
  Connection& conn_;
  std::string_view name_;
  bool released_ = false;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SAVEPOINT_H_
