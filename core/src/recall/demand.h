// Recall demand: how often each normalised query is asked and how well it
// is answered; the badly answered ones are the knowledge gaps.
//
// Rows are keyed by (namespace key, normalised query). The namespace key:
// no namespace is '', an empty or blank one "default", any other one as
// given. An encrypted database records no demand, so no query text is
// stored about it, and its knowledge gaps are always empty.

#ifndef VEXLORDB_RECALL_DEMAND_H_
#define VEXLORDB_RECALL_DEMAND_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

// The cluster key of a query text (possibly empty).
std::string normalize_query(std::string_view text);

// Tallies one asking on `conn`, inside the caller's write transaction;
// a query that normalises to nothing is not counted, nor is any query of an
// encrypted database. Counts saturate at the largest 64-bit integer.
// Throws Database.
void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double top_score, size_t result_count);
// The same for an asking made at `asked_at` (seconds since the epoch).
void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double top_score, size_t result_count,
                          double asked_at);

// The most asked, worst answered queries of the namespace's bucket: count
// at least `min_count`, average top score at most `max_avg_top_score`, most
// asked first, then worst answered. Averages divide by max(count, 1).
// Runs on a reader connection (the caller must not hold a connection).
// Throws Database.
std::vector<KnowledgeGap> knowledge_gaps(VexlorDB& db,
                                         const std::optional<std::string>& namespace_,
                                         int64_t min_count, double max_avg_top_score,
                                         int64_t limit);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_DEMAND_H_
