#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "recall/recall_types.h"
#include "recall/response.h"

namespace vexlordb::recall {

std::vector<float> blend_refinement(std::span<const float> original_query_embedding,
                                    std::span<const float> refinement_embedding) {
  const size_t n = std::min(original_query_embedding.size(), refinement_embedding.size());
  std::vector<float> blended(n);
  float sum_sq = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    blended[i] = 0.6f * refinement_embedding[i] + 0.4f * original_query_embedding[i];
    sum_sq += blended[i] * blended[i];
  }
  const float length = std::sqrt(sum_sq);
  // A (near) zero blend has no direction: it is passed on as it is.
  if (length > 1e-9f) {
    for (float& x : blended) x /= length;
  }
  return blended;
}

RecallResponse recall_refine(VexlorDB& db, std::span<const float> original_query_embedding,
                             std::span<const float> refinement_embedding,
                             const std::vector<std::string>& original_rids, size_t top_k,
                             const std::optional<std::string>& namespace_,
                             const std::optional<std::string>& domain,
                             const std::optional<std::string>& source) {
  RecallQuery query(blend_refinement(original_query_embedding, refinement_embedding), top_k);
  query.namespace_ = namespace_;
  query.domain = domain;
  query.source = source;
  // A refinement is a second look, not a use of what it finds.
  query.skip_reinforce = true;
  RecallResponse response = recall_with_response(db, query);

  // The confidence, summary, hints and coverage describe the answer before
  // the seen rids are removed, as the response computed them.
  const std::unordered_set<std::string> seen(original_rids.begin(), original_rids.end());
  std::erase_if(response.results,
                [&](const RecallResult& hit) { return seen.contains(hit.rid); });
  return response;
}

}  // namespace vexlordb::recall
