// The similarity scale of the vectors a search state holds.

#ifndef VEXLORDB_ENGINE_SEARCH_SIMILARITY_H_
#define VEXLORDB_ENGINE_SEARCH_SIMILARITY_H_

#include "embedder/similarity_scale.h"
#include "vector/search_state.h"

namespace vexlordb {

// The scale of the embedder whose vectors `state` searches: the one its
// provenance names, else the attached embedder's fingerprint, else the
// default scale.
const SimilarityScale& similarity_scale_of(const SearchState& state);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SEARCH_SIMILARITY_H_
