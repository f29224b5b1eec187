// Scoring a recall candidate from its scoring row, and building the ranked
// hit of a candidate that made the final list.

#ifndef VEXLORDB_RECALL_RESULT_H_
#define VEXLORDB_RECALL_RESULT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/scoring_cache.h"
#include "recall/learned_weights.h"
#include "recall/recall_types.h"

namespace vexlordb::recall {

// What a recall keeps of a candidate until its final list: the score and
// signals, the reasons its channels gave, and how to reach its row, rid and
// vector; no strings or result objects of its own (make_result builds the
// hit of one that is served).
struct Candidate {
  // Reasons a channel or the finishing stage gives. A hit presents them
  // after its scored reasons, in this order (the graph's reason between
  // kColdMemory and kCurrentStatement), kKeywordReserved last.
  enum Reason : uint8_t {
    kKeywordMatch = 1,
    kFtsSourced = 2,
    kValenceMatch = 4,
    kColdMemory = 8,
    kKeywordReserved = 16,
    // It states the current value of the fact the query asks about
    // (the statement channel, current_statements.h).
    kCurrentStatement = 32,
    // Lifted above an older hit it contradicts or supersedes.
    kNewerFirst = 64,
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  std::string_view rid;       // valid while the recall's run lives
  ScoringHandle row;          // a host candidate's row in the scoring cache
  uint32_t pack = kNone;      // a pack hit: its place among the run's pack hits
  uint32_t graph_via = kNone;  // the graph reason: its place among the run's
  uint8_t reasons = 0;        // Reason flags
  double score = 0;
  RecallScores scores;
  double created_at = 0;
  double importance = 0;
  double valence = 0;
  double certainty = 0;
  // bm25 of the query's terms in the memory (0 when it holds none): its raw
  // keyword relevance, set when the candidates are weighed.
  double keyword_relevance = 0;
  const float* vector = nullptr;  // the vector it was scored with; null when unknown
  // Scored as a memory the graph reached (its scores.graph_proximity is in
  // the weighted base, not a lift).
  bool graph_scored = false;
  // The lifts added to the weighted score, by where the contributions
  // show them; their sum is scores.fixed_part.
  struct Lifts {
    double graph = 0;      // contributions.graph_proximity
    double valence = 0;    // contributions.valence
    double cold = 0;       // contributions.importance
    double reserved = 0;   // contributions.keyword
    double current = 0;    // contributions.current
  } lifts;

  bool has(Reason reason) const { return (reasons & reason) != 0; }
  bool is_pack_hit() const { return pack != kNone; }
};

// The standard candidate: decay, recency, score, signals, contributions and
// valence multiplier from the row, the similarity the channel chose (and
// its evidence: the similarity itself while the candidates are gathered,
// see weigh_candidates in pipeline.h), the recall's weights, its clock value
// and its query sentiment. No rid, row handle or vector set.
Candidate score_standard(const ScoringRow& row, double similarity, double similarity_evidence,
                         const LearnedWeights& weights, double now, double query_sentiment);

// Computes c's score and contributions again from its signals (its
// scores), keyword relevance and lifts: every change to them goes through
// here, so the contributions always add up to the score.
void rescore(Candidate& c, const LearnedWeights& weights, double query_sentiment);

// The ranked hit of a host candidate: its numbers, its reason texts (the
// scored ones, then the flagged ones, with `graph_reason` in its place when
// given) and the row's texts.
RecallResult make_result(const Candidate& candidate, const ScoringRow& row, std::string rid,
                         const std::string* graph_reason);

// The standard result: decay, recency, score, signals, contributions,
// valence multiplier and reasons from the row, the similarity the channel
// chose and its evidence, the recall's weights, its clock value and its
// query sentiment.
RecallResult make_standard_result(const ScoringRow& row, std::string rid, double similarity,
                                  double similarity_evidence, const LearnedWeights& weights,
                                  double now, double query_sentiment);

// Scales a hit's score by `factor` (a pack's trust, the demotion of a
// superseded hit): every contribution scales with it, so they still add up
// to the score, and the impressions count what the factor takes off (or
// adds) as the part of the score the weights do not set.
void scale_served_score(RecallResult& r, double factor);

// importance × 2^(−(now − last_access) / half_life); 0 unless half_life > 0.
double decayed_importance(const ScoringRow& row, double now);

// e^(−(now − created_at) / one week).
double recency(const ScoringRow& row, double now);

}  // namespace vexlordb::recall

#endif  // VEXLORDB_RECALL_RESULT_H_
