/*
 * Turns a scoring row and a similarity into a scored candidate, and a candidate into the hit that
 * is served. score_standard fills in the signals and ends in rescore, which derives score,
 * contributions and fixed part from signals and lifts; make_result then copies those numbers, adds
 * the row's texts and lists the reasons. scale_served_score works on a finished hit, so it adjusts
 * score, contributions and fixed part itself.
 */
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
  // An access time after now is not clamped, so the result can exceed the importance: 0.5 with a
  // half-life of 10 and an access 10 seconds ahead gives 0.5 × 2^1 = 1.0.
  return row.importance * std::pow(2.0, -(now - row.last_access) / row.half_life);
}

double recency(const ScoringRow& row, double now) {
  return std::exp(-(now - row.created_at) / kOneWeekSecs);
}

Candidate score_standard(const ScoringRow& row, double similarity, double similarity_evidence,
                         const LearnedWeights& weights, double now, double query_sentiment) {
  Candidate c;
  c.created_at = row.created_at;
  c.importance = row.importance;
  c.valence = row.valence;
  c.certainty = row.certainty;
  c.scores.similarity = similarity;
  c.scores.similarity_evidence = similarity_evidence;
  c.scores.decay = decayed_importance(row, now);
  c.scores.recency = recency(row, now);
  c.scores.importance = row.importance;
  c.scores.graph_proximity = 0.0;
  c.scores.valence_multiplier = scoring::valence_multiplier(row.valence, query_sentiment);
  // Must come last, as it reads the signals set above. A new candidate has zero lifts and is not
  // graph_scored, so its fixed part comes out as 0.
  rescore(c, weights, query_sentiment);
  return c;
}

namespace {

scoring::ScoreSignals signals_of(const Candidate& c) {
  const RecallScores& s = c.scores;
  scoring::ScoreSignals x;
  x.similarity = s.similarity;
  x.similarity_evidence = s.similarity_evidence;
  x.keyword_evidence = s.keyword_evidence;
  x.decay = s.decay;
  x.recency = s.recency;
  // Importance and valence are read from the candidate itself, so changing only scores.importance
  // does not move the score.
  x.importance = c.importance;
  x.valence = c.valence;
  x.graph_proximity = c.graph_scored ? s.graph_proximity : 0.0;
  return x;
}

double lifts_of(const Candidate& c) {
  return (((c.lifts.graph + c.lifts.valence) + c.lifts.cold) + c.lifts.reserved) +
         c.lifts.current;
}

}  // namespace

void rescore(Candidate& c, const LearnedWeights& weights, double query_sentiment) {
  RecallScores& s = c.scores;
  scoring::ScoreSignals x = signals_of(c);
  const scoring::CompositeScore weighted =
      scoring::adaptive_composite_score(weights, x, query_sentiment);
  // Plain assignment drops the lifts an earlier call added, so rescoring the same candidate does
  // not count them twice.
  s.contributions = weighted.contributions;
  s.contributions.graph_proximity += c.lifts.graph;
  s.contributions.valence += c.lifts.valence;
  s.contributions.importance += c.lifts.cold;
  s.contributions.keyword += c.lifts.reserved;
  s.contributions.current += c.lifts.current;
  const double lifts = lifts_of(c);
  c.score = weighted.score + lifts;
  s.fixed_part = lifts;
  if (c.graph_scored) {
    // The impressions model every hit by the standard score: a memory the
    // graph reached counts what its own score adds to that as fixed.
    x.graph_proximity = 0.0;
    // With a weighted score of 0.9, 0.7 without the graph, and lifts of 0.1, the score is 1.0 and
    // the fixed part 0.1 + 0.2 = 0.3, which leaves the standard 0.7.
    s.fixed_part += weighted.score -
                    scoring::adaptive_composite_score(weights, x, query_sentiment).score;
  }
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
  // The order of the texts follows these checks, not the flag values: kKeywordReserved has a lower
  // bit than kCurrentStatement yet comes last.
  if (c.has(Candidate::kKeywordMatch)) r.why_retrieved.emplace_back("keyword_match");
  if (c.has(Candidate::kFtsSourced)) r.why_retrieved.emplace_back("fts_sourced");
  if (c.has(Candidate::kValenceMatch)) r.why_retrieved.emplace_back("valence_match");
  if (c.has(Candidate::kColdMemory)) r.why_retrieved.emplace_back("cold_memory");
  if (graph_reason != nullptr) r.why_retrieved.push_back(*graph_reason);
  if (c.has(Candidate::kCurrentStatement)) r.why_retrieved.emplace_back("current_statement");
  if (c.has(Candidate::kNewerFirst)) r.why_retrieved.emplace_back("newer_first");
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
                                  double similarity_evidence, const LearnedWeights& weights,
                                  double now, double query_sentiment) {
  return make_result(
      score_standard(row, similarity, similarity_evidence, weights, now, query_sentiment), row,
      std::move(rid), nullptr);
}

void scale_served_score(RecallResult& r, double factor) {
  ScoreContributions& c = r.scores.contributions;
  for (double* part : {&c.similarity, &c.decay, &c.recency, &c.importance, &c.graph_proximity,
                       &c.keyword, &c.valence, &c.current}) {
    *part *= factor;
  }
  const double scaled = r.score * factor;
  // Needs the old r.score, so it runs before the assignment below. With score 0.8, fixed part 0.1
  // and factor 0.5 it becomes 0.1 + (0.4 − 0.8) = −0.3, and score minus fixed part stays 0.7.
  r.scores.fixed_part += scaled - r.score;
  r.score = scaled;
}

}  // namespace vexlordb::recall
