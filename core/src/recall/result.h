// Building the ranked hit of one admitted candidate from its scoring row.

#ifndef VEXLORDB_RECALL_RESULT_H_
#define VEXLORDB_RECALL_RESULT_H_

#include <string>

#include "engine/scoring_cache.h"
#include "recall/learned_weights.h"
#include "recall/recall_types.h"

namespace vexlordb::recall {

// The standard result: decay, recency, score, signals, contributions,
// valence multiplier and reasons from the row, the similarity the channel
// chose, the recall's weights, its clock value and its query sentiment.
RecallResult make_standard_result(const ScoringRow& row, std::string rid, double similarity,
                                  const LearnedWeights& weights, double now,
                                  double query_sentiment);

// importance × 2^(−(now − last_access) / half_life); 0 unless half_life > 0.
double decayed_importance(const ScoringRow& row, double now);

// e^(−(now − created_at) / one week).
double recency(const ScoringRow& row, double now);

}  // namespace vexlordb::recall

#endif  // VEXLORDB_RECALL_RESULT_H_
