// A recall with how far it can be relied on (confidence, summary, coverage,
// hints, label requests), and its refinement by a second vector.

#ifndef VEXLORDB_RECALL_RESPONSE_H_
#define VEXLORDB_RECALL_RESPONSE_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// Runs recall(db, query) (certainty_min, order and include_superseded are
// not used) and wraps its hits. Errors as recall.
RecallResponse recall_with_response(VexlorDB& db, const RecallQuery& query);

// Blends the refinement vector into the original, recalls with the blend
// and leaves out the rids the caller has already seen.
RecallResponse recall_refine(VexlorDB& db, std::span<const float> original_query_embedding,
                             std::span<const float> refinement_embedding,
                             const std::vector<std::string>& original_rids, size_t top_k,
                             const std::optional<std::string>& namespace_,
                             const std::optional<std::string>& domain,
                             const std::optional<std::string>& source);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RESPONSE_H_
