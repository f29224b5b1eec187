// Recall that also follows the record links of its hits one hop.

#ifndef VEXLORDB_RECALL_WITH_LINKS_H_
#define VEXLORDB_RECALL_WITH_LINKS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace memories {
struct Memory;
}

namespace recall {

// `expand_links` 0 is a plain recall; any other value follows one hop:
// hits that a newer record supersedes have their score halved, and the
// outbound links of the hits bring in up to 50 active linked memories that
// pass the query's filters, scored from the linking hit; then the list is ranked and cut to top_k.
// Superseded memories follow the engine's status read policy whether the
// search found them or a link led to them: left out while the policy
// removes superseded results, else stamped superseded and demoted.
// Impressions, reinforcement and demand are recorded for that final list
// only (unless skip_reinforce); a linked hit's impression carries the
// features the learner ranks on as the hit has them (its similarity to the
// query, its evidence on the query's similarity scale, decay and recency),
// not the zeros it is served with.
// include_superseded of the query is not used. Throws what recall and the link reads throw.
std::vector<RecallResult> recall_with_links(VexlorDB& db, const RecallQuery& query,
                                            uint32_t expand_links);

// The hit that a link of `link_type` (as stored) from the hit `from_rid`
// brings in with `score`: the memory's fields, the score as its only
// signal, and the reason "linked via <type> from <rid>".
RecallResult make_linked_hit(const memories::Memory& memory, std::string_view link_type,
                             std::string_view from_rid, double score);

// The hits followed by the linked hits, sorted stably by score descending
// (IEEE 754 total order; equal scores keep hits before linked hits) and cut
// to `top_k`.
std::vector<RecallResult> rank_with_linked(std::vector<RecallResult> hits,
                                           std::vector<RecallResult> linked, size_t top_k);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_WITH_LINKS_H_
