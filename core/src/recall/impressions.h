// Recall impressions: each recall's served hits as one episode, the ground
// truth that ranking labels bind to.

#ifndef VEXLORDB_RECALL_IMPRESSIONS_H_
#define VEXLORDB_RECALL_IMPRESSIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

// The 16-hex-digit FNV-1a 64 hash of a query vector's bytes.
std::string query_hash(std::span<const float> query_embedding);

// Writes one episode (one row per served hit) on `conn`, inside the
// caller's write transaction, and returns its episode id. Throws Database.
std::string log_recall_impressions(VexlorDB& db, Connection& conn,
                                   const std::vector<RecallResult>& served,
                                   std::span<const float> query_embedding,
                                   const std::optional<std::string>& namespace_,
                                   int64_t weight_generation);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_IMPRESSIONS_H_
