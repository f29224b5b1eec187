// Forget: the soft deletion of one memory.
//
// The row stays in `memories` with consolidation_status "tombstoned"; the
// typed links that start or end at it are marked broken; a "forget"
// operation-log entry is appended. All three are written in one transaction.
// Once it has committed, the memory's vector is hidden from similarity
// search (a delta-index tombstone), its entities leave the graph index and
// its scoring-cache entry is dropped. A tombstone is final.

#ifndef VEXLORDB_MEMORIES_FORGET_H_
#define VEXLORDB_MEMORIES_FORGET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

class VexlorDB;

namespace memories {

// Tombstones the memory `rid` at the current time. True when this call
// tombstoned it; false when no memory has that rid or it was tombstoned
// already, in which case nothing at all is written or changed (no row, no
// log entry, no delta-index entry, no write sequence). Throws Database and
// Serialization; then nothing is written.
bool forget(VexlorDB& db, std::string_view rid);
// The same with a reason stored as the tombstone reason and carried by the
// "forget" entry (a conflict resolution names itself there).
bool forget(VexlorDB& db, std::string_view rid, const std::optional<std::string>& reason);

// forget() with the tombstone time given as microseconds since the Unix
// epoch; it is stored as updated_at (seconds) and as the entry's
// "updated_at_unix_micros".
bool tombstone_inner(VexlorDB& db, std::string_view rid, int64_t tombstone_micros,
                     const std::optional<std::string>& reason = std::nullopt);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_FORGET_H_
