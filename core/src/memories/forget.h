// Forget: the soft deletion of one memory.
//
// The row stays in `memories` with consolidation_status "tombstoned"; the
// typed links that start or end at it are marked broken; a "forget"
// operation-log entry is appended. All three are written in one transaction.
// Once it has committed, the memory's vector is hidden from similarity
// search (a delta-index tombstone), its entities leave the graph index and
// its scoring-cache entry is dropped. A tombstone is final. The summaries
// made from it stop serving its text in the same transaction
// (summary_serving.h).

#ifndef VEXLORDB_MEMORIES_FORGET_H_
#define VEXLORDB_MEMORIES_FORGET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// Tombstones the memory `rid` at the current time. True when this call
// tombstoned it, made final the tombstone of a summary out of recall because
// its sources are forgotten, or cancelled its write that was still queued
// (no row is ever made for it then); false when no memory has that rid or it was
// tombstoned already, in which case nothing at all is written or changed
// (no row, no log entry, no delta-index entry, no write sequence). Throws
// Database and Serialization; then nothing is written.
bool forget(VexlorDB& db, std::string_view rid);
// The same with a reason stored as the tombstone reason and carried by the
// "forget" entry (a conflict resolution names itself there).
bool forget(VexlorDB& db, std::string_view rid, const std::optional<std::string>& reason);

// forget() with the tombstone time given as microseconds since the Unix
// epoch; it is stored as updated_at (seconds) and as the entry's
// "updated_at_unix_micros".
bool tombstone_inner(VexlorDB& db, std::string_view rid, int64_t tombstone_micros,
                     const std::optional<std::string>& reason = std::nullopt);

// Inside the caller's transaction: the record links that start at the
// forgotten memory `rid` say so of their source (also those that already
// said so of their target: the source's state decides a link whose two
// records are forgotten, whichever went first), the active ones that end at
// it of their target. Returns how many changed.
int64_t break_record_links(Connection& conn, std::string_view rid);

// Inside the caller's transaction: the links break_record_links broke for
// `rid`, which is back, take the status their records' states give them.
void restore_record_links(Connection& conn, std::string_view rid);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_FORGET_H_
