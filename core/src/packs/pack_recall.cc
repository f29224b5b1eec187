#include "packs/pack_recall.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "engine/engine.h"
#include "memories/supersedes.h"
#include "packs/mounted_pack.h"
#include "packs/pack_mounts.h"
#include "recall/hydration.h"
#include "recall/result.h"

namespace vexlordb::packs {

namespace {

constexpr size_t kFetchPerResult = 8;
constexpr size_t kMaxFetch = 200;

struct TextAndMetadata {
  std::string text;
  std::string metadata;
};

// Text and metadata of the given rows of the pack, by row id (the rows the
// mount read), under the pack's connection mutex.
std::unordered_map<int64_t, TextAndMetadata> fetch_text_metadata(const MountedPack& pack,
                                                                 const std::vector<int64_t>& rows) {
  std::unordered_map<int64_t, TextAndMetadata> out;
  std::lock_guard<RankedMutex> lock(pack.conn_mu);
  Statement st = pack.conn.prepare(str_cat("SELECT rowid, text, metadata FROM memories WHERE rowid IN (",
                                           recall::placeholder_list(rows.size()), ")"));
  for (size_t i = 0; i < rows.size(); ++i) st.bind(static_cast<int>(i + 1), rows[i]);
  while (st.step()) {
    std::optional<std::string> metadata = st.checked_opt_text(2);
    out.insert_or_assign(st.column_int64(0),
                         TextAndMetadata{st.checked_text(1), metadata.value_or("{}")});
  }
  return out;
}

// The hits of one pack, scored, without text yet; `rows` gets the row id of
// each, in the same order.
std::vector<RecallResult> score_pack_hits(const MountedPack& pack,
                                          const recall::PackRecallRequest& request, size_t k,
                                          std::vector<int64_t>& rows) {
  std::vector<RecallResult> out;
  const double multiplier = tier_multiplier(pack.trust);
  for (const VectorHit& hit : pack.index.search(request.query, k)) {
    const auto row = pack.scoring.find(hit.rid);
    if (row == pack.scoring.end() || !admits(request.filters, row->second)) continue;
    const auto rowid = pack.rowids.find(hit.rid);
    const double similarity = std::max(1.0 - hit.distance, 0.0);
    RecallResult r = recall::make_standard_result(row->second, hit.rid, similarity,
                                                  request.weights, request.now,
                                                  request.query_sentiment);
    r.score *= multiplier;
    r.why_retrieved.push_back(str_cat(recall::kPackReasonPrefix, pack.manifest.name));
    rows.push_back(rowid == pack.rowids.end() ? -1 : rowid->second);
    out.push_back(std::move(r));
  }
  return out;
}

bool any_mounted(VexlorDB& db) { return !mounts_of(db).empty(); }

const recall::RegisterPackChannel kPackChannel(
    {.any_mounted = &any_mounted, .collect = &collect_pack_candidates});

std::optional<memories::EndpointFacts> pack_facts(VexlorDB& db, std::string_view rid) {
  for (const PackRef& pack : mounts_of(db).snapshot()) {
    const auto row = pack->scoring.find(std::string(rid));
    if (row != pack->scoring.end()) {
      return memories::EndpointFacts{row->second.namespace_, row->second.consolidation_status};
    }
  }
  return std::nullopt;
}

const memories::RegisterMountedPackFacts kPackFacts(&pack_facts);

}  // namespace

size_t pack_fetch_k(size_t top_k) {
  return top_k >= kMaxFetch / kFetchPerResult ? kMaxFetch : kFetchPerResult * top_k;
}

bool admits(const recall::PackFilters& f, const ScoringRow& row) {
  const std::string& status = row.consolidation_status;
  if (!(status == "active" || (f.include_consolidated && status == "consolidated"))) return false;
  if (f.memory_type && row.memory_type != *f.memory_type) return false;
  if (f.time_window &&
      (f.time_window->first > row.created_at || row.created_at > f.time_window->second)) {
    return false;
  }
  if (f.namespace_ && row.namespace_ != *f.namespace_) return false;
  if (f.domain && row.domain != *f.domain) return false;
  if (f.source && row.source != *f.source) return false;
  if (f.certainty_min && *f.certainty_min > row.certainty) return false;
  return true;
}

std::vector<RecallResult> collect_pack_candidates(VexlorDB& db,
                                                  const recall::PackRecallRequest& request) {
  // The snapshot keeps every pack it holds alive until the call returns,
  // also one unmounted meanwhile.
  const std::vector<PackRef> packs = mounts_of(db).snapshot();
  std::vector<RecallResult> out;
  const size_t k = pack_fetch_k(request.top_k);
  for (const PackRef& pack : packs) {
    if (pack->index.live_count() == 0) continue;
    std::vector<int64_t> rows;
    std::vector<RecallResult> hits = score_pack_hits(*pack, request, k, rows);
    if (hits.empty()) continue;
    const auto texts = fetch_text_metadata(*pack, rows);
    for (size_t i = 0; i < hits.size(); ++i) {
      const auto text = texts.find(rows[i]);
      if (text != texts.end()) {
        hits[i].text = text->second.text;
        hits[i].metadata =
            nlohmann::json::parse(text->second.metadata, nullptr, /*allow_exceptions=*/false);
        if (hits[i].metadata.is_discarded()) hits[i].metadata = nlohmann::json::object();
      }
      out.push_back(std::move(hits[i]));
    }
  }
  return out;
}

}  // namespace vexlordb::packs
