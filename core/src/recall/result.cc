#include "recall/result.h"

#include <cmath>
#include <utility>

#include "recall/scoring.h"

namespace vexlordb::recall {

namespace {

constexpr double kOneWeekSecs = 604800.0;

}  // namespace

double decayed_importance(const ScoringRow& row, double now) {
  // A zero, negative or NaN half-life gives no decay signal.
  if (!(row.half_life > 0)) return 0.0;
  return row.importance * std::pow(2.0, -(now - row.last_access) / row.half_life);
}

double recency(const ScoringRow& row, double now) {
  return std::exp(-(now - row.created_at) / kOneWeekSecs);
}

RecallResult make_standard_result(const ScoringRow& row, std::string rid, double similarity,
                                  const LearnedWeights& weights, double now,
                                  double query_sentiment) {
  const double decay = decayed_importance(row, now);
  const double fresh = recency(row, now);

  RecallResult r;
  r.rid = std::move(rid);
  r.type = row.memory_type;
  r.created_at = row.created_at;
  r.importance = row.importance;
  r.valence = row.valence;
  r.score = scoring::adaptive_composite_score(weights, similarity, decay, fresh, row.importance,
                                              row.valence, query_sentiment);
  r.scores.similarity = similarity;
  r.scores.decay = decay;
  r.scores.recency = fresh;
  r.scores.importance = row.importance;
  r.scores.graph_proximity = 0.0;
  r.scores.valence_multiplier = scoring::valence_multiplier(row.valence, query_sentiment);
  r.scores.contributions = scoring::adaptive_graph_contributions(weights, similarity, decay, fresh,
                                                                 row.importance, 0.0);
  r.why_retrieved = scoring::build_why(similarity, fresh, decay, row.valence);
  r.namespace_ = row.namespace_;
  r.certainty = row.certainty;
  r.domain = row.domain;
  r.source = row.source;
  r.emotional_state = row.emotional_state;
  // text empty, metadata null, not superseded, no dispute and no age stamp:
  // the defaults of RecallResult until hydration and stamping.
  return r;
}

}  // namespace vexlordb::recall
