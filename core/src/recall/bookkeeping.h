// What a recall leaves behind once its hits are chosen: the impressions of
// the served hits, the reinforcement of each, and the demand for its query,
// written together in one write transaction on the writer connection.

#ifndef VEXLORDB_RECALL_BOOKKEEPING_H_
#define VEXLORDB_RECALL_BOOKKEEPING_H_

#include <cstdint>
#include <vector>

#include "base/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// Records the impressions, reinforcement and demand of one recall whose
// served list (ranked and ordered, before the conflict and trust stamps) is
// `served`. Never fails: an error is logged and dropped, and the recall that
// found the hits still returns them. Does nothing for a query with
// skip_reinforce set.
void record_recall_bookkeeping(VexlorDB& db, const std::vector<RecallResult>& served,
                               const RecallQuery& query, int64_t weight_generation) noexcept;

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_BOOKKEEPING_H_
