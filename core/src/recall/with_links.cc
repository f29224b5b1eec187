#include "recall/with_links.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/compression.h"
#include "base/log.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"
#include "memories/superseded_index.h"
#include "recall/bookkeeping.h"
#include "recall/filters.h"
#include "recall/hydration.h"
#include "recall/learned_weights.h"
#include "recall/link_reads.h"
#include "recall/pipeline.h"
#include "recall/recall.h"
#include "recall/recall_state.h"
#include "recall/result.h"
#include "recall/scoring.h"
#include "vector/kernels.h"

namespace vexlordb::recall {

namespace {

constexpr size_t kExtraFetch = 50;
constexpr double kDemotionFactor = 0.5;
constexpr double kLinkScoreFactor = 0.25;
constexpr size_t kLinkedBudget = 50;

// Halves the score of a hit that a newer record supersedes, and its
// contributions with it.
void demote(RecallResult& hit) {
  scale_served_score(hit, kDemotionFactor);
  hit.why_retrieved.emplace_back("demoted: superseded by a newer record");
}

// Demotes every hit that a newer record supersedes (one batched lookup for
// the whole list).
void demote_superseded(VexlorDB& db, std::vector<RecallResult>& hits) {
  std::vector<std::string> rids;
  rids.reserve(hits.size());
  for (const RecallResult& hit : hits) rids.push_back(hit.rid);
  const std::unordered_set<std::string> superseded = superseded_rids_among(db, rids);
  if (superseded.empty()) return;
  for (RecallResult& hit : hits) {
    if (superseded.contains(hit.rid)) demote(hit);
  }
}

// The active memories the hits link to that pass the recall's filters, one
// hop, each once, at most kLinkedBudget of them, in frontier then link
// order. A target that a newer
// record supersedes (a "supersedes" link from a hit leads to one) follows
// the engine's status read policy as a direct hit does: while the policy
// removes superseded results it is skipped, at no cost to the budget;
// otherwise it is stamped superseded and demoted.
std::vector<RecallResult> follow_links(VexlorDB& db, const RecallQuery& query,
                                       const std::vector<RecallResult>& hits) {
  const RecallFilters filters = RecallFilters::of(query);
  const bool hide_superseded = db.status_read_policy();
  memories::SupersededIndex& superseded = recall_state(db).superseded;
  std::unordered_set<std::string> seen;
  for (const RecallResult& h : hits) seen.insert(h.rid);
  std::vector<RecallResult> linked;
  size_t budget = kLinkedBudget;
  for (const RecallResult& from : hits) {
    if (budget == 0) break;
    for (const LinkEnd& link : outbound_links(db, from.rid)) {
      if (budget == 0) break;
      if (seen.contains(link.rid)) continue;
      std::optional<memories::Memory> memory =
          unless_damaged(link.rid, [&] { return memories::get_untracked(db, link.rid); })
              .value_or(std::nullopt);
      // A vanished, damaged or inactive target, or one the filters exclude,
      // is skipped and costs no budget.
      if (!memory || !passes_filters(*memory, filters, StatusCheck::kActive)) continue;
      const std::string_view target = link.rid;
      const std::optional<std::string> successor =
          superseded.successors_of(db, std::span(&target, 1)).front();
      if (successor && hide_superseded) continue;
      const double score = link_weight(link.link_type) * from.score * kLinkScoreFactor;
      seen.insert(link.rid);
      RecallResult hit = make_linked_hit(*memory, link.link_type, from.rid, score);
      if (successor) {
        stamp_superseded(db, hit, *successor);
        demote(hit);
      }
      linked.push_back(std::move(hit));
      --budget;
    }
  }
  return linked;
}

// The impressions of `served` as the learner must see them. A linked hit
// shows the link's score as its only signal, but the learner rescores
// every impression from its features: it gets the features the hit has,
// its similarity to the query (and its evidence on the query's similarity
// scale, `similarity_scale`), its decay and its recency at `now`, as a hit
// the search found would have them. The served list is left as it is.
std::vector<RecallResult> with_real_features(VexlorDB& db, const RecallQuery& query,
                                             const std::vector<RecallResult>& served,
                                             const std::unordered_set<std::string>& linked,
                                             const scoring::EvidenceScale& similarity_scale,
                                             double now) {
  std::vector<RecallResult> logged = served;
  std::vector<std::string> rids;
  for (const RecallResult& hit : logged) {
    if (linked.contains(hit.rid)) rids.push_back(hit.rid);
  }
  if (rids.empty()) return logged;
  std::unordered_map<std::string, EmbeddingWithGeneration> vectors =
      db.read_embeddings_for_rids(rids);
  std::unordered_map<std::string, ScoringRow> rows;
  db.scoring_cache().with_read([&](const ScoringMap& cache) {
    for (const std::string& rid : rids) {
      if (auto it = cache.find(rid); it != cache.end()) rows.emplace(rid, it->second);
    }
  });
  for (RecallResult& hit : logged) {
    if (!linked.contains(hit.rid)) continue;
    auto row = rows.find(hit.rid);
    if (row == rows.end()) {
      ConnectionGuard c = db.reader();
      std::optional<ScoringRow> loaded = load_scoring_row(*c, db.encryption(), hit.rid);
      if (!loaded) continue;  // gone since: no feature to read
      row = rows.emplace(hit.rid, std::move(*loaded)).first;
    }
    hit.scores.decay = decayed_importance(row->second, now);
    hit.scores.recency = recency(row->second, now);
    if (auto v = vectors.find(hit.rid); v != vectors.end()) {
      const std::vector<float> vector = deserialize_f32(v->second.bytes);
      if (vector.size() == query.query_embedding.size()) {
        hit.scores.similarity = kernels::cosine_similarity(query.query_embedding, vector);
        if (similarity_scale.measured) {
          hit.scores.similarity_evidence =
              scoring::evidence(similarity_scale, hit.scores.similarity);
        }
      }
    }
  }
  return logged;
}

}  // namespace

RecallResult make_linked_hit(const memories::Memory& memory, std::string_view link_type,
                             std::string_view from_rid, double score) {
  RecallResult r;
  r.rid = memory.rid;
  r.type = memory.memory_type;
  r.text = memory.text;
  r.metadata = memory.metadata;
  r.created_at = memory.created_at;
  r.importance = memory.importance;
  r.valence = memory.valence;
  r.namespace_ = memory.namespace_;
  r.certainty = memory.certainty;
  r.domain = memory.domain;
  r.source = memory.source;
  r.emotional_state = memory.emotional_state;
  r.score = score;
  r.scores.importance = memory.importance;
  r.scores.graph_proximity = score;
  r.scores.valence_multiplier = 1.0;
  r.scores.contributions.graph_proximity = score;
  r.why_retrieved.push_back("linked via " + std::string(link_type) + " from " +
                            std::string(from_rid));
  return r;
}

std::vector<RecallResult> rank_with_linked(std::vector<RecallResult> hits,
                                           std::vector<RecallResult> linked, size_t top_k) {
  hits.reserve(hits.size() + linked.size());
  std::move(linked.begin(), linked.end(), std::back_inserter(hits));
  std::stable_sort(hits.begin(), hits.end(), [](const RecallResult& a, const RecallResult& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

std::vector<RecallResult> recall_with_links(VexlorDB& db, const RecallQuery& query,
                                            uint32_t expand_links) {
  const ReadingPath reading;  // as recall(): reads only
  RecallQuery inner = query;
  inner.include_superseded = false;
  if (expand_links == 0) {
    // A plain recall: its list is final, so its own bookkeeping is right.
    std::vector<RecallResult> hits = recall(db, inner);
    if (hits.size() > query.top_k) hits.resize(query.top_k);
    return hits;
  }

  // The wider recall records nothing: the hits the final cut drops were
  // never served, so only the final list is logged and reinforced.
  inner.top_k = saturating_add(query.top_k, kExtraFetch);
  inner.skip_reinforce = true;
  scoring::EvidenceScale similarity_scale;
  std::vector<RecallResult> hits = recall(db, inner, &similarity_scale);

  // The generation of the weights the recall ranked with (read after it
  // followed other engines' changes), for the impressions of the final
  // list. Bookkeeping never fails the recall: when the generation cannot be
  // read, nothing is recorded.
  std::optional<int64_t> generation;
  if (!query.skip_reinforce) {
    try {
      generation = current_learned_weights(db).generation;
    } catch (const VexlorDbError& e) {
      LOG_WARN("vexlordb::engine::recall", "recall bookkeeping skipped",
               {{"error", e.message()}});
    }
  }
  const double now = now_secs();

  demote_superseded(db, hits);
  std::vector<RecallResult> linked = follow_links(db, query, hits);
  std::unordered_set<std::string> linked_rids;
  for (const RecallResult& hit : linked) linked_rids.insert(hit.rid);
  std::vector<RecallResult> served = rank_with_linked(std::move(hits), std::move(linked),
                                                      query.top_k);

  if (generation) {
    RecallQuery served_query = query;
    served_query.include_superseded = false;
    try {
      record_recall_bookkeeping(
          db, with_real_features(db, query, served, linked_rids, similarity_scale, now), served_query,
          *generation);
    } catch (const VexlorDbError& e) {
      LOG_WARN("vexlordb::engine::recall", "recall bookkeeping skipped",
               {{"error", e.message()}});
    }
  }
  return served;
}

}  // namespace vexlordb::recall
