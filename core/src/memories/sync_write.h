// The synchronous write of one admitted memory.
//
// Runs while the caller holds a sync-writer slot of the write router and a
// snapshot of the search state. Under the writer lock it re-probes a keyed
// write's claim, refuses with Backpressure when the drain is too far
// behind, stages the vector hidden in the snapshot's delta index, and
// commits one transaction: the idempotency claim, the memory row, the
// session stamp, the namespace's importance statistics, the applied
// "record" entry and the pending "materialize_record_post" entry. After the
// commit (still under the lock) the vector is published, the scoring cache
// and the namespace's visible sequence follow. Any failure before the
// commit leaves nothing behind: the transaction rolls back and the staged
// vector is withdrawn.

#ifndef VEXLORDB_MEMORIES_SYNC_WRITE_H_
#define VEXLORDB_MEMORIES_SYNC_WRITE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/sqlite.h"
#include "memories/admission.h"

namespace vexlordb {

class VexlorDB;
struct SearchState;

namespace memories {

// Pending entries the drain may fall behind by before writes are refused.
inline constexpr int64_t kMaxPendingOps = 10000;
// The retry hint of that refusal, in milliseconds.
inline constexpr uint64_t kPendingRetryAfterMs = 100;

// Backpressure when the drain is kMaxPendingOps or more entries behind.
void check_pending_backlog(const VexlorDB& db);

// Inside the write's transaction on `conn`: the rid of the earlier write a
// keyed record replays, if a committed claim holds its key and digest;
// otherwise Backpressure when the drain is too far behind, or none.
std::optional<std::string> replayed_rid_in_tx(VexlorDB& db, Connection& conn,
                                              const AdmittedRecord& rec);

// Writes `rec` with `vector` (already checked against the dimension); the
// rid of the new memory, or of the earlier write a keyed replay found.
std::string write_synchronously(VexlorDB& db, const std::shared_ptr<const SearchState>& state,
                                const AdmittedRecord& rec, std::span<const float> vector);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_SYNC_WRITE_H_
