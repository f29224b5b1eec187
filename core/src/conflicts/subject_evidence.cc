/*
 * Judges how much an entity or a speaker label says about whom a text concerns.
 * SubjectEvidence::load turns the number of live memories into a link limit, and is_evidence later
 * compares an entity's links in the graph with it, so that widely linked entities do not count.
 * The speaker functions share one prefix parser, and speaker_of builds a key from its result.
 */
#include "conflicts/subject_evidence.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/sqlite.h"
#include "conflicts/pair_words.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/search_similarity.h"
#include "knowledge/value_words.h"

namespace vexlordb::conflicts {

bool is_value_like_entity(std::string_view name) { return text::is_value_like_name(name); }

SubjectEvidence SubjectEvidence::load(VexlorDB& db, Connection& conn) {
  Statement st = conn.prepare(
      "SELECT COUNT(*) FROM memories WHERE consolidation_status != 'tombstoned'");
  const int64_t live = st.step() ? st.column_int64(0) : 0;
  const auto share = static_cast<int64_t>(std::ceil(kHubShare * static_cast<double>(live)));
  // The limit is fixed at load and does not follow later writes. The floor keeps a small database
  // from treating an entity with a few links as a hub. The object keeps a pointer to `db`, which
  // must outlive it.
  return SubjectEvidence(&db, std::max(kHubFloor, share));
}

bool SubjectEvidence::is_evidence(std::string_view entity) const {
  if (entity.empty() || is_value_like_entity(entity)) return false;
  // An entity without a graph node has zero links and so passes any positive limit; one that
  // exactly reaches the limit does not.
  const size_t links = db_->with_graph_read([&](const GraphIndex& g) -> size_t {
    const std::optional<uint32_t> id = g.node_id(entity);
    return id ? g.node_memory_slots(*id).size() : 0;
  });
  return static_cast<int64_t>(links) < hub_links_;
}

namespace {

// The length of a "Name:" or "First Last:" opening the text (a few
// capitalised words of letters, then a colon), with the colon; 0 without.
size_t speaker_prefix(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 40) return 0;
  const std::vector<pair_words::Word> words = pair_words::split_words(text.substr(0, colon));
  // "Anna Lee: hello" has its colon at index 8 and gives 9. "10:30" fails on the leading digit.
  const bool names = !words.empty() && words.size() <= 3 &&
                     std::all_of(words.begin(), words.end(), [](const pair_words::Word& w) {
                       return w.capitalised && !w.text.empty() &&
                              !(w.text[0] >= '0' && w.text[0] <= '9');
                     });
  return names ? colon + 1 : 0;
}

}  // namespace

bool opens_with_speaker(std::string_view text) { return speaker_prefix(text) > 0; }

size_t speaker_prefix_length(std::string_view text) { return speaker_prefix(text); }

std::string speaker_of(std::string_view namespace_, std::string_view client_id,
                       std::string_view text) {
  std::string name;
  if (const size_t prefix = speaker_prefix(text)) {
    for (const pair_words::Word& w : pair_words::split_words(text.substr(0, prefix - 1))) {
      if (!name.empty()) name += ' ';
      name += w.text;
    }
  }
  // Both separators are written even when the name is empty, so a text without a speaker still
  // gets a key for its namespace and client.
  std::string key;
  key.reserve(namespace_.size() + client_id.size() + name.size() + 2);
  key.append(namespace_).push_back('\x1f');
  key.append(client_id).push_back('\x1f');
  key.append(name);
  return key;
}

const SimilarityScale& similarity_scale(const VexlorDB& db) {
  return similarity_scale_of(*db.search_state());
}

}  // namespace vexlordb::conflicts
