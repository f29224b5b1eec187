// Recall demand: how often each normalised query is asked and how well it
// is answered; the badly answered ones are the knowledge gaps.

#ifndef VEXLORDB_RECALL_DEMAND_H_
#define VEXLORDB_RECALL_DEMAND_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/recall_types.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

// The cluster key of a query text (possibly empty).
std::string normalize_query(std::string_view text);

// Tallies one asking on `conn`, inside the caller's write transaction.
// Throws Database.
void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double top_score, size_t result_count);

// The most asked, worst answered queries. Throws Database.
std::vector<KnowledgeGap> knowledge_gaps(VexlorDB& db,
                                         const std::optional<std::string>& namespace_,
                                         int64_t min_count, double max_avg_top_score,
                                         int64_t limit);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_DEMAND_H_
