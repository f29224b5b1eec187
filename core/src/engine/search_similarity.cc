/*
 * Picks the similarity scale by embedder digest; an identified provenance is tried first, so an
 * attached embedder's fingerprint cannot override it.
 */
#include "engine/search_similarity.h"

namespace vexlordb {

const SimilarityScale& similarity_scale_of(const SearchState& state) {
  if (const auto* id = state.provenance.as_identified()) return similarity_scale_for(id->digest);
  if (state.embedder_fingerprint) return similarity_scale_for(*state.embedder_fingerprint);
  return similarity_scale_for(std::nullopt);
}

}  // namespace vexlordb
