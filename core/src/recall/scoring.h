// The score of a recall candidate, its per-signal contributions, its reason
// texts, and the sentiment of a query. Pure functions: no storage, no
// locks, no global state.

#ifndef VEXLORDB_RECALL_SCORING_H_
#define VEXLORDB_RECALL_SCORING_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recall/learned_weights.h"
#include "recall/recall_types.h"

namespace vexlordb {
class SimilarityScale;
}

namespace vexlordb::scoring {

// -1, 0 or +1 from the query's good and bad words. Never fails.
double detect_query_sentiment(std::string_view query);

// The prefix of `word` that the sentiment lists are matched on.
std::string_view sentiment_stem(std::string_view word);

// How one kind of evidence (the cosine to the query, the keyword
// relevance) spreads over the candidates of one recall: its mean and its
// spread (standard deviation) over them. A candidate's evidence is read
// against its own query's candidates: how many spreads above their mean it
// lies, never what the level of its raw value is. Embedders differ in where
// they put related texts (a small static model gives most texts of a
// collection a cosine of 0.6 to 0.8 to a query, a sentence model 0.1 to
// 0.6) and bm25 has no level at all; what tells the candidates apart is how
// far each stands out from the rest. One candidate far above the others
// stands out by as much, and moves the mean and the spread the others are
// read against by little: it never sets the scale for the rest.
//
// A query with few candidates (a small database, a narrow filter) cannot
// measure a spread: one candidate has none, and two or three say little of
// where the query's unrelated memories lie. So the candidates are made up
// to kEvidenceCandidates with the evidence of memories unrelated to the
// query (EvidenceReference): the scale is measured over the candidates and
// that many values of the reference's mean and spread. A hit then gets
// evidence by how well it matches, whatever the number of candidates: a
// sole hit of cosine 0.9 about as much as the best of a large recall, one
// of cosine 0.2 next to none.
struct EvidenceScale {
  double mean = 0.0;
  double spread = 0.0;    // 0 when the values do not differ
  bool measured = false;  // false: no value measured it
};

// What one kind of evidence gives memories unrelated to the query: the
// mean and spread of its values over them.
struct EvidenceReference {
  double mean = 0.0;
  double spread = 0.0;
};

// The fewest candidates a query's evidence is read against: what the vector
// search alone gathers from a database of at least as many memories (the
// floor of recall's neighbour count). A query with as many candidates or
// more is read against its candidates alone.
inline constexpr size_t kEvidenceCandidates = 20;

// The number of spreads above the mean at which a candidate's evidence is
// 1: about where the best of a query's candidates lies (the best of a few
// dozen to a few hundred values of a bell-shaped spread lies 2.5 to 3.5
// spreads above their mean).
inline constexpr double kEvidenceSpreads = 3.0;

// The keyword evidence of unrelated memories: they hold none of the
// query's words.
inline constexpr EvidenceReference kUnrelatedKeywordRelevance{0.0, 0.0};

// The cosine of two unrelated texts under the sentence model whose cosine
// the similarity scales read on (all-MiniLM-L6-v2): its mean and spread
// over 11,995 random pairs of sentences (tools/measure_unrelated_cosine.py).
// An embedder without a scale of its own is read as that model.
inline constexpr EvidenceReference kUnrelatedReferenceCosine{0.089, 0.103};

// kUnrelatedReferenceCosine on the raw scale of an embedder whose cosine
// `scale` maps onto the reference scale: its mean, and half the distance
// between one reference spread below and above it (the identity gives it
// unchanged).
EvidenceReference unrelated_cosine(const SimilarityScale& scale);

// The scale of `values` (NaN values are left out), made up to
// kEvidenceCandidates values with `reference` when there are fewer: the
// made-up values have the reference's mean and spread. Not measured when
// there is no value.
EvidenceScale evidence_scale(std::span<const double> values, const EvidenceReference& reference);

// The evidence of `value` on `scale`: max(value - mean, 0) / (spread *
// kEvidenceSpreads), so 0 at or below the candidates' mean, 1 three spreads
// above it, and more for a candidate that stands out further. 0 on a scale
// of no spread or not measured; NaN for a NaN value.
double evidence(const EvidenceScale& scale, double value);

// How much keyword evidence weighs beside similarity evidence: keyword_boost
// times this. Both are on one scale, so at the default weights (w_sim 0.5,
// keyword_boost 0.31) a memory that stands out as far in its words as
// another in its meaning gains as much: neither kind of evidence outweighs
// the other, and a memory that stands out in both gains both.
inline constexpr double kKeywordEvidenceScale = 0.5 / 0.31;

// What a candidate's score is computed from.
struct ScoreSignals {
  double similarity = 0;           // the cosine to the query: the importance gate reads it
  double similarity_evidence = 0;  // evidence() of the cosine, or the cosine itself
  double keyword_evidence = 0;     // evidence() of the keyword relevance, or a share of it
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
//   base  = w_sim*similarity_evidence + kKeywordEvidenceScale*keyword_boost*keyword_evidence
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
