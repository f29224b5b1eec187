// The graph channel of the recall pipeline: lifts the hits whose entities
// lie near the query's entities in the knowledge graph, and adds memories
// that mention such entities even when their vectors and words are far from
// the query.
//
// Seeds: the entities the query text names (graph weight 0.6 when one is a
// person, else 0.36 for one match and 0.45 for more); without query text,
// the entities of the three best hits so far (weight 0.05). A query about a
// group of people ("team", "family", ...) adds the people around the seeds,
// or the first people of the graph, and weighs at least 0.6. At most 8
// seeds start a walk of two hops and 30 entities.
//
// Locks: everything the graph says is gathered under the graph index's read
// lock and copied out; the lock is released before the scoring cache's read
// lock is taken (the cache ranks before the graph) and before any vector is
// read from storage.

#ifndef VEXLORDB_RECALL_GRAPH_CHANNEL_H_
#define VEXLORDB_RECALL_GRAPH_CHANNEL_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "recall/pipeline.h"

namespace vexlordb {

class GraphIndex;

namespace recall {

// Where the walk starts and how strongly the graph may lift a score.
struct GraphSeeds {
  std::vector<std::string> seeds;  // at most kMaxGraphSeeds
  double weight = 0;
  // Lower-cased entity name -> 1 / (1 + ln(max(mentions, 1))); empty when
  // the seeds do not come from the query text.
  std::unordered_map<std::string, double> seed_weights;
};

inline constexpr size_t kMaxGraphSeeds = 8;
// The most a graph boost adds to one score.
inline constexpr double kMaxGraphBoost = 0.25;

// The seeds of a recall. `best_rids` are the rids of the best hits so far
// (used only without query text). The caller holds the graph's read lock.
GraphSeeds choose_graph_seeds(const GraphIndex& graph, const std::optional<std::string>& query_text,
                              const std::vector<std::string>& best_rids);

// Runs the channel on the run's results (only when expand_entities is
// set; the caller decides). Throws the errors of the vector fetch.
void graph_channel(RecallRun& run);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_GRAPH_CHANNEL_H_
