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

// The score of a candidate without graph evidence.
double adaptive_composite_score(const LearnedWeights& w, double similarity, double decay,
                                double recency, double importance, double valence,
                                double query_sentiment);

// The score of a candidate found or confirmed through the knowledge graph.
double adaptive_graph_composite_score(const LearnedWeights& w, double similarity, double decay,
                                      double recency, double importance, double valence,
                                      double graph_proximity, double query_sentiment);

// The contributions matching adaptive_graph_composite_score.
ScoreContributions adaptive_graph_contributions(const LearnedWeights& w, double similarity,
                                                double decay, double recency, double importance,
                                                double graph_proximity);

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
