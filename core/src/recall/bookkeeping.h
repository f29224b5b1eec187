// What a recall leaves behind once its hits are chosen: the impressions of
// the served hits, the reinforcement of each, and the demand for its query,
// written together in one write transaction on the writer connection.

#ifndef VEXLORDB_RECALL_BOOKKEEPING_H_
#define VEXLORDB_RECALL_BOOKKEEPING_H_

#include <cstdint>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// Records the impressions, reinforcement and demand of one recall whose
// served list (ranked and ordered, before the conflict and trust stamps) is
// `served`, in one write transaction on the writer connection. Each of the
// three parts runs in a savepoint of its own: a part that fails is rolled
// back whole (no partial episode, no reinforcement without its entry) and
// the others still commit. Each served memory is reinforced once, however
// often it was served. Demand is tallied only when the query has text. The
// scoring cache takes the committed reinforcements before the writer is
// released.
//
// Never fails: an error is logged (with no query or memory text) and
// dropped, and the recall that found the hits still returns them. Does
// nothing for a query with skip_reinforce set. Takes the writer: the caller
// must not hold it.
void record_recall_bookkeeping(VexlorDB& db, const std::vector<RecallResult>& served,
                               const RecallQuery& query, int64_t weight_generation) noexcept;

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_BOOKKEEPING_H_
