// The local log's side of applying a received entry: whether it is known,
// the clock merge, and the row that records it.

#ifndef VEXLORDB_REPLICATION_RECEIVED_LOG_H_
#define VEXLORDB_REPLICATION_RECEIVED_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "replication/oplog_entry.h"

namespace vexlordb {

class VexlorDB;

namespace replication {

// True when the log holds an entry with this op id (applied or pending).
bool entry_known(Connection& conn, const std::string& op_id);

// Folds a 16-byte clock value into the local clock, so every later local
// value sorts after it; other lengths are not clock values and are left
// alone. Throws InvalidHlc for a value too far ahead of the wall clock.
void merge_entry_clock(VexlorDB& db, const OplogEntry& entry);

// Inserts the applied entry as received: its op id, clock, actors and
// payload (without the transport member kVectorIdentityMember, its content
// sealed on an encrypted database). `stored_vector` is what the entry's
// embedding column keeps (already sealed), with the search generation it
// belongs to. Throws Database, Serialization, Encryption.
void log_received_entry(VexlorDB& db, Connection& conn, const OplogEntry& entry,
                        const std::optional<std::vector<uint8_t>>& stored_vector,
                        std::optional<int64_t> generation);

// The pending entry type that gives memories stored without a vector their
// vectors; never exported ("materialize_" types stay local).
inline constexpr const char* kAwaitingVectorsOp = "materialize_replicated_vectors";

// Logs the pending entry that gives `rids` (memories stored without a
// vector) their vectors once an embedder is attached; nothing for none.
// The caller reports it with note_pending_committed() after its commit.
// Returns how many entries it logged (0 or 1).
uint64_t log_awaiting_vectors(VexlorDB& db, Connection& conn, const std::vector<std::string>& rids);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_RECEIVED_LOG_H_
