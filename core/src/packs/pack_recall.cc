#include "packs/pack_recall.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/supersedes.h"
#include "packs/mounted_pack.h"
#include "packs/pack_mounts.h"
#include "recall/result.h"
#include "recall/scoring.h"

namespace vexlordb::packs {

namespace {

constexpr size_t kFetchPerResult = 8;
constexpr size_t kMaxFetch = 200;

constexpr std::string_view kRecallLogTarget = "vexlordb::engine::pack";

struct TextAndMetadata {
  std::string text;
  nlohmann::json metadata;
};

// Text and metadata of the given rows of the pack (the mount's ServedRow of
// each hit, none where it has none), under the pack's connection mutex: of
// each row whose rid, text and metadata still have the digest the mount
// recorded. A row that is gone or changed since the mount is left out (and
// reported once per mount): what the file holds now is not what the mount
// checked. So is a damaged row (a text that is not UTF-8, metadata that is
// not JSON or nests deeper than kJsonReadDepth), with an error log naming
// it.
std::unordered_map<int64_t, TextAndMetadata> fetch_text_metadata(
    const MountedPack& pack, const std::vector<const ServedRow*>& rows) {
  std::unordered_map<int64_t, TextAndMetadata> out;
  bool report_change = false;
  {
    std::lock_guard<RankedMutex> lock(pack.conn_mu);
    Statement& st = pack.text_statement;
    if (st.handle() == nullptr) {
      st = pack.conn.prepare("SELECT rid, text, metadata FROM memories WHERE rowid = ?1");
    }
    bool changed = false;
    for (const ServedRow* row : rows) {
      if (row == nullptr) continue;
      st.reset();
      st.bind(1, row->rowid);
      if (!st.step() || served_digest(st, 0, 1, 2) != row->digest) {
        changed = true;
        continue;
      }
      const std::string_view rid = st.column_text_view(0);
      std::optional<TextAndMetadata> read = intact_record(rid, [&] {
        const std::optional<std::string> metadata = st.checked_opt_text(2);
        return TextAndMetadata{st.checked_text(1),
                               metadata ? parse_stored_json("metadata", *metadata)
                                        : nlohmann::json::object()};
      });
      if (read) out.insert_or_assign(row->rowid, std::move(*read));
    }
    st.reset();
    report_change = changed && !std::exchange(pack.change_reported, true);
  }
  if (report_change) {
    LOG_WARN(kRecallLogTarget,
             "pack file changed since it was mounted; its changed memories are not served until "
             "it is mounted again",
             {{"pack_id", pack.pack_id()}, {"path", pack.path}});
  }
  return out;
}

// One hit of a pack's search that the recall's filters admit.
struct AdmittedHit {
  const std::string* rid;  // the index's
  const ScoringRow* row;   // the pack's
  double similarity;
};

// The hits of one pack's search that the recall's filters admit, in hit
// order.
std::vector<AdmittedHit> admitted_hits(const MountedPack& pack, const std::vector<VectorHit>& hits,
                                       const recall::PackFilters& filters) {
  std::vector<AdmittedHit> out;
  for (const VectorHit& hit : hits) {
    const auto row = pack.scoring.find(hit.rid);
    if (row == pack.scoring.end() || !admits(filters, row->second)) continue;
    out.push_back({&hit.rid, &row->second, std::max(1.0 - hit.distance, 0.0)});
  }
  return out;
}

// One admitted hit of a pack, scored.
struct ScoredHit {
  const std::string* rid;  // the index's
  const ScoringRow* row;   // the pack's
  recall::Candidate candidate;  // scored as a host memory, before the trust factor
  double score;                 // candidate.score times the pack's trust factor
};

// The admitted hits of one pack scored, their similarity read on the
// query's `similarity_scale`, with the pack's trust factor `multiplier`
// applied; in hit order.
std::vector<ScoredHit> score_pack_hits(const std::vector<AdmittedHit>& hits, double multiplier,
                                       const scoring::EvidenceScale& similarity_scale,
                                       const recall::PackRecallRequest& request) {
  std::vector<ScoredHit> out;
  out.reserve(hits.size());
  for (const AdmittedHit& hit : hits) {
    recall::Candidate c = recall::score_standard(
        *hit.row, hit.similarity, scoring::evidence(similarity_scale, hit.similarity),
        request.weights, request.now, request.query_sentiment);
    out.push_back({hit.rid, hit.row, c, c.score * multiplier});
  }
  return out;
}

// Keeps the `n` best-scored hits (earlier first among equals), in hit
// order. Recall serves at most top_k memories and never lets a lower-scored
// pack hit overtake a higher one of the same or another pack (pack hits have
// no keyword lift and no vector in the diversity pass), so the others could
// never be served: building, reading and ranking them is wasted work.
void keep_best(std::vector<ScoredHit>& hits, size_t n) {
  if (hits.size() <= n) return;
  std::vector<size_t> order(hits.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return total_order_key(hits[a].score) > total_order_key(hits[b].score);
  });
  order.resize(n);
  std::sort(order.begin(), order.end());
  std::vector<ScoredHit> kept;
  kept.reserve(n);
  for (size_t i : order) kept.push_back(hits[i]);
  hits = std::move(kept);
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
  return recall::passes_filters(row, f, recall::StatusCheck::kActiveOrConsolidated);
}

std::vector<RecallResult> collect_pack_candidates(VexlorDB& db,
                                                  const recall::PackRecallRequest& request) {
  // The snapshot keeps every pack it holds alive until the call returns,
  // also one unmounted meanwhile.
  const std::vector<PackRef> packs = mounts_of(db).snapshot();
  const size_t k = pack_fetch_k(request.top_k);
  // Each pack's search first: the query's similarity scale is measured over
  // every admitted hit of every pack (with the host's candidates) before
  // any is scored.
  struct Searched {
    const MountedPack* pack;
    std::vector<VectorHit> found;      // the admitted hits point into it
    std::vector<AdmittedHit> admitted;
  };
  std::vector<Searched> searched;
  std::vector<double> similarities;
  for (const PackRef& pack : packs) {
    if (pack->index.live_count() == 0) continue;
    Searched& s =
        searched.emplace_back(Searched{pack.get(), pack->index.search(request.query, k), {}});
    s.admitted = admitted_hits(*pack, s.found, request.filters);
    for (const AdmittedHit& hit : s.admitted) similarities.push_back(hit.similarity);
  }
  const scoring::EvidenceScale similarity_scale =
      request.similarity_scale ? request.similarity_scale(similarities) : scoring::EvidenceScale{};
  std::vector<RecallResult> out;
  for (const Searched& s : searched) {
    const MountedPack& pack = *s.pack;
    const double multiplier = tier_multiplier(pack.trust);
    std::vector<ScoredHit> hits = score_pack_hits(s.admitted, multiplier, similarity_scale, request);
    if (hits.empty()) continue;
    keep_best(hits, request.top_k);
    std::vector<const ServedRow*> rows;
    for (const ScoredHit& hit : hits) {
      const auto row = pack.served.find(*hit.rid);
      rows.push_back(row == pack.served.end() ? nullptr : &row->second);
    }
    const auto texts = fetch_text_metadata(pack, rows);
    for (size_t i = 0; i < hits.size(); ++i) {
      // A hit whose row is not what the mount read is not served at all.
      const auto text = rows[i] == nullptr ? texts.end() : texts.find(rows[i]->rowid);
      if (text == texts.end()) continue;
      RecallResult r = recall::make_result(hits[i].candidate, *hits[i].row, *hits[i].rid, nullptr);
      recall::scale_served_score(r, multiplier);
      r.why_retrieved.push_back(str_cat(recall::kPackReasonPrefix, pack.manifest.name));
      r.text = text->second.text;
      r.metadata = text->second.metadata;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace vexlordb::packs
