// The score of a recall candidate, its per-signal contributions, its reason
// texts, and the sentiment of a query. Pure functions: no storage, no
// locks, no global state.

#ifndef VEXLORDB_RECALL_SCORING_H_
#define VEXLORDB_RECALL_SCORING_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recall/learned_weights.h"
#include "recall/recall_types.h"

namespace vexlordb::scoring {

// -1, 0 or +1 from the query's good and bad words. Never fails.
double detect_query_sentiment(std::string_view query);

// The prefix of `word` that the sentiment lists are matched on.
std::string_view sentiment_stem(std::string_view word);

// The best similarity the query's vector search found among the memories
// it may return. A candidate's similarity weighs by how far below that it
// lies: embedders differ in where they put related texts (a small static
// model gives most texts of a collection a similarity of 0.6 to 0.8 to a
// query, a sentence model 0.1 to 0.6), and what tells the nearest memories
// apart is their distance from the query's best match, not the level of
// their cosines.
struct SimilarityReference {
  double best = 0.0;
  bool measured = false;  // false: no vector hit measured it
};

// The distance below the best similarity at which a similarity weighs e^-1
// of it: the nearest memories of a query lie within about this much of its
// best match with either kind of embedder.
inline constexpr double kSimilarityFalloff = 0.15;

// The reference of `similarities` (none measured from an empty list).
SimilarityReference similarity_reference(std::span<const double> similarities);

// A similarity relative to its query's best: exp(-(best - similarity) /
// kSimilarityFalloff), 1 at the best and above it, from 0 to 1. Without a
// measured reference, the similarity itself.
double relative_similarity(const SimilarityReference& reference, double similarity);

// How much keyword relevance weighs beside the similarity: keyword_boost
// times this. At the defaults (0.31) a memory that is the query's best
// keyword match gains 0.62 before the importance and emotional factors,
// about what the query's best semantic match gains (w_sim 0.5): neither
// kind of evidence outweighs the other, and a memory both rank first
// gains both.
inline constexpr double kKeywordRelevanceScale = 2.0;

// What a candidate's score is computed from.
struct ScoreSignals {
  double similarity = 0;           // the cosine to the query: the importance gate reads it
  double relative_similarity = 0;  // relative to the query's best (relative_similarity())
  double keyword = 0;              // keyword relevance relative to the query's best match, 0 to 1
  double decay = 0;
  double recency = 0;
  double importance = 0;
  double valence = 0;
  // Above 0 for a memory the knowledge graph reached: its score then
  // weighs the graph proximity beside the other signals.
  double graph_proximity = 0;
};

struct CompositeScore {
  double score = 0;
  ScoreContributions contributions;  // add up to `score`, up to rounding
};

// The ranking score of a candidate:
//   base  = w_sim*relative_similarity + kKeywordRelevanceScale*keyword_boost*keyword
//           + w_decay*decay + w_recency*recency
//   score = (1 + min(importance, 1)*alpha_imp*gate(similarity)) * base * valence factor
// and for a memory the graph reached (graph_proximity > 0) the three signal
// weights scaled to add up to 0.7, 0.3*graph_proximity in the base, and
// three quarters of the importance factor.
CompositeScore adaptive_composite_score(const LearnedWeights& w, const ScoreSignals& signals,
                                        double query_sentiment);

// The emotional factor of a score: (1 + 0.3|valence|), tilted by the
// query's sentiment when both are non-zero.
double valence_multiplier(double valence, double query_sentiment);

// The reason texts of a scored candidate; never empty. Note the argument
// order: recency before decay.
std::vector<std::string> build_why(double similarity, double recency, double decay,
                                   double valence);

// A number in fixed-point notation with `decimals` places, rounded to
// nearest with ties to even, as reason and warning texts print numbers.
std::string fixed(double value, int decimals);

}  // namespace vexlordb::scoring

#endif  // VEXLORDB_RECALL_SCORING_H_
