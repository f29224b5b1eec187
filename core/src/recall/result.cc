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

Candidate score_standard(const ScoringRow& row, double similarity, const LearnedWeights& weights,
                         double now, double query_sentiment) {
  const double decay = decayed_importance(row, now);
  const double fresh = recency(row, now);
  Candidate c;
  c.created_at = row.created_at;
  c.importance = row.importance;
  c.valence = row.valence;
  c.certainty = row.certainty;
  c.score = scoring::adaptive_composite_score(weights, similarity, decay, fresh, row.importance,
                                              row.valence, query_sentiment);
  c.scores.similarity = similarity;
  c.scores.decay = decay;
  c.scores.recency = fresh;
  c.scores.importance = row.importance;
  c.scores.graph_proximity = 0.0;
  c.scores.valence_multiplier = scoring::valence_multiplier(row.valence, query_sentiment);
  c.scores.contributions = scoring::adaptive_graph_contributions(weights, similarity, decay, fresh,
                                                                 row.importance, 0.0);
  return c;
}

RecallResult make_result(const Candidate& c, const ScoringRow& row, std::string rid,
                         const std::string* graph_reason) {
  RecallResult r;
  r.rid = std::move(rid);
  r.type = row.memory_type;
  r.created_at = c.created_at;
  r.importance = c.importance;
  r.valence = c.valence;
  r.score = c.score;
  r.scores = c.scores;
  r.why_retrieved = scoring::build_why(c.scores.similarity, c.scores.recency, c.scores.decay,
                                       c.valence);
  if (c.has(Candidate::kKeywordMatch)) r.why_retrieved.emplace_back("keyword_match");
  if (c.has(Candidate::kFtsSourced)) r.why_retrieved.emplace_back("fts_sourced");
  if (c.has(Candidate::kValenceMatch)) r.why_retrieved.emplace_back("valence_match");
  if (c.has(Candidate::kColdMemory)) r.why_retrieved.emplace_back("cold_memory");
  if (graph_reason != nullptr) r.why_retrieved.push_back(*graph_reason);
  if (c.has(Candidate::kKeywordReserved)) r.why_retrieved.emplace_back("keyword_reserved");
  r.namespace_ = row.namespace_;
  r.certainty = c.certainty;
  r.domain = row.domain;
  r.source = row.source;
  r.emotional_state = row.emotional_state;
  // text empty, metadata null, not superseded, no dispute and no age stamp:
  // the defaults of RecallResult until hydration and stamping.
  return r;
}

RecallResult make_standard_result(const ScoringRow& row, std::string rid, double similarity,
                                  const LearnedWeights& weights, double now,
                                  double query_sentiment) {
  return make_result(score_standard(row, similarity, weights, now, query_sentiment), row,
                     std::move(rid), nullptr);
}

}  // namespace vexlordb::recall
