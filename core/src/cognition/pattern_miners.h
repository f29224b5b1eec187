// The built-in pattern miners. Each reads the store, writes nothing and
// returns its candidates; mine_patterns (patterns.h)
// runs them in order and stores what they find.
//
//   co_occurrence     entity pairs that are both sources of live relations to
//                     at least co_occurrence_min_shared common targets (at
//                     most 20 pairs, most shared first);
//   temporal_cluster  hours of the week (UTC) whose count of active episodic
//                     memories stands more than two standard deviations
//                     above the mean (the newest 100 of them as evidence);
//   valence_trend     a shift of more than 0.3 between the mean valence of
//                     the last 14 days and that of the 21 days before;
//   topic_cluster     clusters of 5 to 20 among the 200 newest active
//                     memories with a vector, spanning at least 7 days;
//   entity_hub        the (at most ten) sources of the most live relations;
//   entity_bridge     entities mentioned in several non-general domains in
//                     balanced measure and rare in the graph (at most ten);
//   cross_domain      memories of different non-general domains that are
//                     close in meaning, found by vector search from a sample
//                     of each domain, weighed by how unexpected the pair of
//                     domains is and by their shared entities.
//
// The miners that need only the scoring columns of the memories (temporal,
// valence, cross-domain sampling, bridges) read them from the scoring cache
// (pattern_support.h), the others on a reader connection. Stored vectors
// are opened and, in the cold form, decompressed before any comparison. Too little data is never an error: a miner then finds
// nothing. Throws Database, and Encryption when a stored value does not
// open.

#ifndef VEXLORDB_COGNITION_PATTERN_MINERS_H_
#define VEXLORDB_COGNITION_PATTERN_MINERS_H_

#include <cstdint>
#include <vector>

#include "cognition/patterns.h"

namespace vexlordb {

class VexlorDB;

namespace cognition {

std::vector<RawPattern> mine_co_occurrence(VexlorDB& db, const PatternConfig& config);
std::vector<RawPattern> mine_temporal_clusters(VexlorDB& db, const PatternConfig& config);
// `now`: the time the recent weeks are counted back from.
std::vector<RawPattern> mine_valence_trend(VexlorDB& db, double now);
std::vector<RawPattern> mine_topic_clusters(VexlorDB& db, const PatternConfig& config);
std::vector<RawPattern> mine_entity_hubs(VexlorDB& db, uint64_t min_degree);
std::vector<RawPattern> mine_entity_bridges(VexlorDB& db, uint64_t min_domains,
                                            uint64_t min_mentions);
std::vector<RawPattern> mine_cross_domain_patterns(VexlorDB& db, const PatternConfig& config);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_PATTERN_MINERS_H_
