// The open-conflict warnings a recall puts on its results.

#ifndef VEXLORDB_RECALL_CONFLICT_STAMPS_H_
#define VEXLORDB_RECALL_CONFLICT_STAMPS_H_

#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// Marks every result whose memory takes part in an open conflict: for each
// of its (at most three, most urgent first) open conflicts, the other
// memory's rid joins `disputed_with` (once) and a warning joins
// `why_retrieved` (every time). Scores are not changed. Stops at the first
// failure, leaving earlier results stamped. Throws Database.
void stamp_open_conflicts(VexlorDB& db, std::vector<RecallResult>& results);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_CONFLICT_STAMPS_H_
