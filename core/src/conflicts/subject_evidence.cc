#include "conflicts/subject_evidence.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/sqlite.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "knowledge/value_words.h"

namespace vexlordb::conflicts {

bool is_value_like_entity(std::string_view name) { return text::is_value_like_name(name); }

SubjectEvidence SubjectEvidence::load(VexlorDB& db, Connection& conn) {
  Statement st = conn.prepare(
      "SELECT COUNT(*) FROM memories WHERE consolidation_status != 'tombstoned'");
  const int64_t live = st.step() ? st.column_int64(0) : 0;
  const auto share = static_cast<int64_t>(std::ceil(kHubShare * static_cast<double>(live)));
  return SubjectEvidence(&db, std::max(kHubFloor, share));
}

bool SubjectEvidence::is_evidence(std::string_view entity) const {
  if (entity.empty() || is_value_like_entity(entity)) return false;
  const size_t links = db_->with_graph_read([&](const GraphIndex& g) -> size_t {
    const std::optional<uint32_t> id = g.node_id(entity);
    return id ? g.node_memory_slots(*id).size() : 0;
  });
  return static_cast<int64_t>(links) < hub_links_;
}

const SimilarityScale& similarity_scale(const VexlorDB& db) {
  const std::shared_ptr<const SearchState> state = db.search_state();
  if (const auto* id = state->provenance.as_identified()) return similarity_scale_for(id->digest);
  if (state->embedder_fingerprint) return similarity_scale_for(*state->embedder_fingerprint);
  return similarity_scale_for(std::nullopt);
}

}  // namespace vexlordb::conflicts
