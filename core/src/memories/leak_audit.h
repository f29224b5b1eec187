// The leak audit: memories that no operation-log entry created or rewrote
// and that replication did not bring either, so nothing records where they
// came from.
//
// The log may have lost its oldest entries, so only memories created at or
// after the oldest remaining entry (the window floor) are judged; older ones
// are never flagged.

#ifndef VEXLORDB_MEMORIES_LEAK_AUDIT_H_
#define VEXLORDB_MEMORIES_LEAK_AUDIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace memories {

struct LeakAudit {
  // The smallest oplog timestamp; none when the log is empty.
  std::optional<double> window_floor;
  // Memories in the window without provenance.
  int64_t candidate_count = 0;
  // The newest of them (by created_at), newest first, at most max_rids.
  std::vector<std::string> candidate_rids;
};

// Runs under the writer for its whole length, so the count and the sample
// see one state. A failure to read the floor gives the empty result (no
// floor, no candidates); a failure of the count or the sample throws its
// Database error.
LeakAudit audit_leak_candidates(VexlorDB& db, uint64_t max_rids);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_LEAK_AUDIT_H_
