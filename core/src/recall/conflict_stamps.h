// The open-conflict warnings a recall puts on its results.

#ifndef VEXLORDB_RECALL_CONFLICT_STAMPS_H_
#define VEXLORDB_RECALL_CONFLICT_STAMPS_H_

#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// Marks every result whose memory takes part in an open conflict: for each
// of its first three open conflicts, the other memory's rid joins
// `disputed_with` (once) and a warning joins `why_retrieved` (every time).
// The conflicts are taken most urgent first (critical, high, medium, then
// any other priority as low), then newest detection first, then by conflict
// id, so that databases holding the same conflict rows stamp alike whatever
// order the rows were stored in. Scores are not changed. Stops at the first
// failure, leaving earlier results stamped. Throws Database.
void stamp_open_conflicts(VexlorDB& db, std::vector<RecallResult>& results);
// The same for the results whose `has_open[i]` is set only (a recall knows
// from its final read which results have an open conflict at all).
void stamp_open_conflicts(VexlorDB& db, std::vector<RecallResult>& results,
                          const std::vector<bool>& has_open);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_CONFLICT_STAMPS_H_
