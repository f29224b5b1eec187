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
// The memories the walk reaches are taken from the reached entities' lists,
// which the graph keeps in importance order, best pre-score first and no
// more than 5 per result wanted: the work follows what the channel keeps,
// not how many memories the entities are linked to (a name in every memory
// costs what a rare one does).
//
// Locks: the scoring cache's read lock is taken first (the cache ranks
// before the graph), then the graph index's read lock; what the graph says
// is copied out under both, and both are released before any vector is
// read from storage.

#ifndef VEXLORDB_RECALL_GRAPH_CHANNEL_H_
#define VEXLORDB_RECALL_GRAPH_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// An entity a walk reached, and the proximity it gives the memories linked
// to it (activation / 4^hops).
struct ReachedEntity {
  uint32_t id;  // node id
  double proximity;
};

// A memory pick_reached_memories takes: its slot in the graph and its
// proximity.
struct PickedMemory {
  uint32_t slot;
  double proximity;
};

// The memories linked to the `reached` entities, other than those of
// `passed_over` (slots, sorted), that `admissible` accepts (given each
// one's scoring-cache row), best pre-score first, equal pre-scores in rid
// order, at most `limit`. A memory's pre-score is (0.7 × proximity + 0.3) ×
// importance, its proximity the best its reached entities give (at least
// 0). Each entity's memories are held in importance order, so in the list
// of an entity of proximity p a memory's pre-score is at most (0.7 ×
// max(p, 0) + 0.3) × its importance, and equals it in the list of the
// entity that gives it its proximity: the lists are merged by that bound,
// and a memory is taken once no memory still in the lists can beat it. At
// most `max_examined` memories outside `passed_over` are looked at (which
// ends the merge early when `admissible` refuses most), however long the
// lists are. The caller holds the scoring cache's read lock, then the
// graph's.
std::vector<PickedMemory> pick_reached_memories(
    const GraphIndex& graph, const ScoringCache& cache, std::span<const ReachedEntity> reached,
    std::span<const uint32_t> passed_over,
    const std::function<bool(const ScoringRow&)>& admissible, size_t limit,
    size_t max_examined);

// The memories pick_reached_memories has looked at, over every recall of
// the process (for tests and benchmarks).
uint64_t graph_memories_examined();

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_GRAPH_CHANNEL_H_
