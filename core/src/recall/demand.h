// Recall demand: how often each normalised query is asked and how well it
// is answered; the badly answered ones are the knowledge gaps.
//
// How well an asking was answered is the best similarity (the cosine to the
// query) among the hits the recall served, 0 when it served none: the
// column keeps its name, sum_top_score, and knowledge gaps report the
// average as avg_top_score. Not the first hit's score: recall reads a
// hit's similarity against the query's other candidates, so the best match
// of a question the store cannot answer stands out about as far as a good
// answer, and the score also counts decay and recency, which say how old
// the memories are, not whether they answer. The similarity is the same
// whatever the order asked for and the age of the store, and "average at
// most 0.4" reads as the recall response's own "weak semantic match"
// (below 0.4): the question is outside what the store holds.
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

// How well a recall that served `served` answered its query: the best
// similarity among the hits, never below 0 (0 with no hit; a NaN
// similarity counts as 0).
double best_served_similarity(const std::vector<RecallResult>& served);

// Tallies one asking on `conn`, inside the caller's write transaction, with
// its best_served_similarity and its number of hits; a query that
// normalises to nothing is not counted, nor is any query of an encrypted
// database. Counts saturate at the largest 64-bit integer. Throws Database.
void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double best_similarity,
                          size_t result_count);
// The same for an asking made at `asked_at` (seconds since the epoch).
void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double best_similarity,
                          size_t result_count, double asked_at);

// The most asked, worst answered queries of the namespace's bucket: count
// at least `min_count`, average best similarity at most `max_avg_top_score`, most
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
