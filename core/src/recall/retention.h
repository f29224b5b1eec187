// What keeps the disk a long-lived database spends on recalls bounded.
//
// Each default recall leaves one "reinforce" log entry and one impression
// row per hit. The background workers run a retention pass once
// kRetentionEvery reinforcements have been committed since the last one (by
// this engine: every engine on a file runs its own, sharing their progress
// through the file), in one write transaction:
//   - the superseded reinforcements of the log's next window
//     (engine/oplog_retention.h);
//   - up to kImpressionsPerPass impressions that can never get a label: an
//     impression older than the label window (seven days: a label binds to
//     the newest impression of its memory at most seven days old; an act
//     queued behind the recalls binds as of the time it was made, so an
//     hour more is allowed for the queue) that has no label. Labelled
//     impressions stay whatever their age: preference episodes read them,
//     and so do label requests (by query hash). The learning report's
//     `expired_unlabeled_impressions` therefore counts only the expired rows
//     not yet removed.
// Passes examine the impressions in the order they were written (rowid),
// stopping at the first one not yet expired, and note how far they got
// (meta key `impressions_examined_through`, a rowid), so a pass never looks
// at the same labelled row twice; the newest row is never removed, so
// rowids never go back.

#ifndef VEXLORDB_RECALL_RETENTION_H_
#define VEXLORDB_RECALL_RETENTION_H_

#include <cstdint>

#include "engine/oplog_retention.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

inline constexpr uint64_t kRetentionEvery = 4096;
inline constexpr double kImpressionRetentionSecs = 604800.0 + 3600.0;
inline constexpr uint64_t kImpressionsPerPass = 2 * kRetentionEvery;

struct RetentionPass {
  oplog_retention::SweepPass log;
  uint64_t impressions_removed = 0;
};

// One retention pass as of `now` (seconds since the epoch), in a write
// transaction of its own. Throws Database.
RetentionPass run_retention_pass(VexlorDB& db, double now);

// Examines up to `limit` impressions after the last one examined, in
// rowid order up to the first made at or after `now` minus
// kImpressionRetentionSecs, and removes those without a label, inside the
// caller's write transaction on `conn`; returns how many. Throws Database.
uint64_t remove_expired_impressions(Connection& conn, double now, uint64_t limit);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RETENTION_H_
