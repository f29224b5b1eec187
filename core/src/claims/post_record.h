// Entity and claim extraction of recorded memories, on demand.
//
// A record leaves a "materialize_record_post" (or, when the writer extracted
// the names itself, "materialize_record_with_rid_post") entry that the
// drain's workers apply in the background (post_record.cc holds their
// handlers). An operation whose result depends on what extraction links
// (a session's topics, an explicit conflict scan, the think cycle's
// detectors and scans) first applies the entries still waiting itself, so
// it does not depend on how far the workers have got.

#ifndef VEXLORDB_CLAIMS_POST_RECORD_H_
#define VEXLORDB_CLAIMS_POST_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexlordb {

class VexlorDB;

namespace claims {

// Applies now, on the caller's thread, at most `limit` of the extraction
// entries not yet applied, the oldest first (the workers apply the others);
// with `session_id`, only those of the memories of that session, and none
// unless it is active. Each entry is applied as a drain pass applies it:
// once, in the transaction that marks it applied. Returns how many this
// call applied. Best effort: a failure is logged and the caller goes on.
// The caller must hold no connection.
size_t extract_waiting_memories(VexlorDB& db, int64_t limit,
                                std::optional<std::string_view> session_id = std::nullopt) noexcept;

// The most extraction entries catch_up_extraction applies.
inline constexpr int64_t kMaxCaughtUp = 256;

// What an explicit conflict scan and the think cycle do first, so that the
// memories recorded before the call are linked to their entities before
// they read the links: the extraction entries still waiting, the oldest
// first, at most kMaxCaughtUp (extract_waiting_memories). A longer backlog
// is left to the workers, and the scan then stops at the first memory
// still waiting (it pairs a memory only once its links are in). Best
// effort; returns how many it applied. The caller must hold no connection.
size_t catch_up_extraction(VexlorDB& db) noexcept;

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_POST_RECORD_H_
