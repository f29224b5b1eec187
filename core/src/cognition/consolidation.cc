#include "cognition/consolidation.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <set>

#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"
#include "claims/relate.h"
#include "cognition/consolidation_rows.h"
#include "cognition/pattern_support.h"
#include "conflicts/pair_judgement.h"
#include "conflicts/reading_judgement.h"
#include "conflicts/subject_evidence.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "memories/write_pipeline.h"

namespace vexlordb::cognition {

namespace {

constexpr const char* kTarget = "vexlordb::engine::consolidate";

// The largest cluster find_consolidation_candidates builds.
constexpr uint64_t kMaxConsolidationCluster = 10;
// What a demoted source keeps of its importance.
constexpr double kDemotedImportanceFactor = 0.3;
// Bytes of the summary the "consolidate" entry previews.
constexpr size_t kSummaryPreviewBytes = 200;

// a before b when a is greater in the IEEE total order.
bool greater_total(double a, double b) { return std::strong_order(a, b) > 0; }

// The text cut at the largest character boundary not beyond `max_bytes`.
std::string utf8_byte_prefix(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && is_utf8_continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

std::vector<std::string> rids_of(std::span<const MemoryWithEmbedding> members) {
  std::vector<std::string> rids;
  rids.reserve(members.size());
  for (const MemoryWithEmbedding& m : members) rids.push_back(m.rid);
  return rids;
}

// The entity names linked to `rows`, by rid. A link whose name is not text
// (or not UTF-8) is damaged and links nothing.
EntityMap read_entity_map(Connection& conn, std::span<const MemoryWithEmbedding> rows) {
  nlohmann::json rids = nlohmann::json::array();
  for (const MemoryWithEmbedding& m : rows) rids.push_back(m.rid);
  Statement st = conn.prepare(
      "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN "
      "(SELECT value FROM json_each(?1))");
  st.bind(1, payload_text(rids));
  EntityMap map;
  while (st.step()) {
    std::string rid = st.checked_text(0);  // one of the rids bound
    if (std::optional<std::string> name = intact_link_name(st, 1, rid)) {
      map[std::move(rid)].insert(std::move(*name));
    }
  }
  return map;
}

// The names of `entities` that are evidence of one subject; a memory left
// with none has an empty set, which passes the entity test.
EntityMap evidence_only(const EntityMap& entities, const conflicts::SubjectEvidence& evidence) {
  EntityMap out;
  std::unordered_map<std::string, bool> verdicts;
  for (const auto& [rid, names] : entities) {
    std::unordered_set<std::string>& kept = out[rid];
    for (const std::string& name : names) {
      auto [it, fresh] = verdicts.try_emplace(name, false);
      if (fresh) it->second = evidence.is_evidence(name);
      if (it->second) kept.insert(name);
    }
  }
  return out;
}

// The join test of consolidation over one namespace group: the pair
// judgement of the texts a memory brings (its own, or a summary's held
// ones) against those of the cluster. Each text is prepared once, when
// first judged. The names the judgement looks for in a text are those
// linked to any memory of the group: extraction may link a name to one
// memory and not to another that names it too (or link a longer name
// there, "Perth Carol" where the other text has "Perth"), and a name one
// text seems to lack would keep two texts apart that name the same things.
class SameThingTest {
 public:
  SameThingTest(const conflicts::PairJudge& judge, std::span<const MemoryWithEmbedding> group,
                const EntityMap& names, const SimilarityScale& scale)
      : judge_(judge),
        group_(group),
        scale_(scale),
        prepared_(group.size()),
        readings_(group.size()),
        speakers_(group.size()) {
    std::set<std::string> all;
    for (const MemoryWithEmbedding& m : group) {
      const auto it = names.find(m.rid);
      if (it != names.end()) all.insert(it->second.begin(), it->second.end());
    }
    names_.assign(all.begin(), all.end());
  }

  // `j` says the same thing as a text of the cluster, and no text of it is
  // the opposite, another value, a change of fact or about another subject
  // than a text of the cluster. A text that states nothing, or a question,
  // never joins (the judgement finds neither the same as anything). Outside
  // the bounds only a memory whose readings state the same fact as a text
  // of the cluster is judged.
  bool operator()(std::span<const size_t> cluster, size_t j, bool within_bounds) {
    if (!within_bounds && !same_fact(cluster, j)) return false;
    bool same = false;
    for (size_t k = 0; k < cluster.size(); ++k) {
      const double similarity = scale_.to_reference(
          cosine_similarity(group_[cluster[k]].embedding, group_[j].embedding));
      for (const conflicts::PreparedText& a : texts(cluster[k])) {
        for (const conflicts::PreparedText& b : texts(j)) {
          switch (judge_.judge(a, b, similarity).relation) {
            case conflicts::PairRelation::kSame:
              same = true;
              break;
            case conflicts::PairRelation::kDifferent:
              break;
            default:
              return false;
          }
        }
      }
    }
    return same;
  }

 private:
  // A text of `j` states a fact a text of the cluster states: first by the
  // readings alone (cheap, asked of many pairs), then by the judgement.
  bool same_fact(std::span<const size_t> cluster, size_t j) {
    for (size_t k : cluster) {
      const std::vector<statements::TextReading>& ra = readings(k);
      const std::vector<statements::TextReading>& rb = readings(j);
      const bool one_speaker = speaker(k) == speaker(j);
      for (size_t x = 0; x < ra.size(); ++x) {
        for (size_t y = 0; y < rb.size(); ++y) {
          if (conflicts::judge_readings(ra[x], rb[y], one_speaker).relation !=
              conflicts::ReadingRelation::kSame) {
            continue;
          }
          if (judge_.same_fact(texts(k)[x], texts(j)[y])) return true;
        }
      }
    }
    return false;
  }

  // The texts a memory brings: its own, or a summary's held ones.
  std::vector<std::string_view> own_texts(size_t i) const {
    const MemoryWithEmbedding& m = group_[i];
    std::vector<std::string_view> out;
    if (m.held.empty()) out.push_back(m.text);
    for (const HeldSource& h : m.held) out.push_back(h.text);
    return out;
  }

  const std::string& speaker(size_t i) {
    std::optional<std::string>& slot = speakers_[i];
    if (!slot) slot = conflicts::speaker_of(group_[i].namespace_, "", group_[i].text);
    return *slot;
  }

  const std::vector<statements::TextReading>& readings(size_t i) {
    std::optional<std::vector<statements::TextReading>>& slot = readings_[i];
    if (slot) return *slot;
    slot.emplace();
    for (std::string_view text : own_texts(i)) {
      slot->push_back(conflicts::read_memory_statements(text));
    }
    return *slot;
  }

  const std::vector<conflicts::PreparedText>& texts(size_t i) {
    std::optional<std::vector<conflicts::PreparedText>>& slot = prepared_[i];
    if (slot) return *slot;
    const MemoryWithEmbedding& m = group_[i];
    slot.emplace();
    for (std::string_view text : own_texts(i)) {
      slot->push_back(judge_.prepare({text, m.created_at, names_, speaker(i)}));
    }
    return *slot;
  }

  const conflicts::PairJudge& judge_;
  std::span<const MemoryWithEmbedding> group_;
  const SimilarityScale& scale_;
  std::vector<std::string> names_;  // linked to the group's memories, for the judge
  std::vector<std::optional<std::vector<conflicts::PreparedText>>> prepared_;
  std::vector<std::optional<std::vector<statements::TextReading>>> readings_;
  std::vector<std::optional<std::string>> speakers_;  // conflicts::speaker_of, by memory
};

// What one cluster's consolidation writes, computed outside any lock.
struct ClusterPlan {
  std::vector<std::string> source_rids;
  std::string summary;
  double importance = 0;
  double valence = 0;
  double half_life = 0;
  nlohmann::json metadata;
  memories::PreparedRecord memory;  // the summary
};

ClusterPlan plan_cluster(VexlorDB& db, std::span<const MemoryWithEmbedding> members, double now) {
  ClusterPlan plan;
  plan.source_rids = rids_of(members);
  plan.summary = extractive_summary(summary_parts(members));
  double top_importance = 0;
  double top_half_life = 0;
  double valence_sum = 0;
  for (const MemoryWithEmbedding& m : members) {
    top_importance = std::max(top_importance, m.importance);  // a NaN is passed over
    top_half_life = std::max(top_half_life, m.half_life);
    valence_sum += m.valence;
  }
  plan.importance = std::min(1.1 * top_importance, 1.0);
  plan.valence = valence_sum / static_cast<double>(members.size());
  plan.half_life = 1.5 * top_half_life;
  plan.metadata = {{"cluster_size", members.size()},
                   {"consolidated_from", plan.source_rids},
                   {"consolidation_time", now}};

  memories::RecordInput in;
  in.text = plan.summary;
  in.memory_type = "semantic";
  in.importance = plan.importance;
  in.valence = plan.valence;
  in.half_life = plan.half_life;
  in.certainty = 0.8;
  in.metadata = plan.metadata;
  in.embedding = mean_embedding(members);
  in.namespace_ = members.front().namespace_;
  in.domain = "general";
  in.source = "user";
  // Admitted as "record" admits a caller's memory, written at `now`.
  memories::check_vector("record", db.embedding_dim(), in.embedding);
  memories::check_scalars("record", in);
  plan.memory = memories::prepare_record(
      db, in, memories::admit_record(db, in, PayloadApi::Record), in.embedding, now);
  return plan;
}

// Positions of the members whose row is no longer the active row they were
// read from (forgotten, corrected, moved to another tier, consolidated), or
// that have become a side of an open conflict since.
std::vector<size_t> changed_members(Connection& conn,
                                    std::span<const MemoryWithEmbedding> members) {
  Statement st = conn.prepare(
      "SELECT updated_at FROM memories WHERE rid = ?1 AND consolidation_status = 'active' AND "
      "storage_tier = 'hot' AND NOT EXISTS (SELECT 1 FROM conflicts WHERE memory_a = ?1 AND "
      "+status = 'open') AND NOT EXISTS (SELECT 1 FROM conflicts WHERE memory_b = ?1 AND "
      "+status = 'open')");
  std::vector<size_t> changed;
  for (size_t i = 0; i < members.size(); ++i) {
    st.bind(1, members[i].rid);
    const bool same = st.step() && st.checked_double(0) == members[i].updated_at;
    st.reset();
    if (!same) changed.push_back(i);
  }
  return changed;
}

// Reads what each summary among `rows` holds into its `held`: its
// consolidation's sources in order, a source that is itself a summary
// replaced by its own sources (followed down, each memory once), a
// forgotten one left out. A summary that holds a memory whose row is
// missing or does not open is removed from `rows` (logged).
void read_held_sources(Connection& conn, const EncryptionProvider* provider,
                       std::vector<MemoryWithEmbedding>& rows) {
  Statement sources = conn.prepare(
      "SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?1 ORDER BY rowid");
  Statement source_row =
      conn.prepare("SELECT text, consolidation_status FROM memories WHERE rid = ?1");
  auto sources_of = [&](const std::string& rid) {
    sources.bind(1, rid);
    std::vector<std::string> out;
    while (sources.step()) out.push_back(sources.checked_text(0));
    sources.reset();
    return out;
  };
  // The held memories of summary `rid` (whose sources are `direct`); none
  // when one of them cannot be read.
  auto held_of = [&](const std::string& rid,
                     std::vector<std::string> direct) -> std::optional<std::vector<HeldSource>> {
    std::vector<HeldSource> held;
    std::unordered_set<std::string> seen{rid};
    std::vector<std::string> pending(direct.rbegin(), direct.rend());  // a stack, first on top
    while (!pending.empty()) {
      const std::string source = std::move(pending.back());
      pending.pop_back();
      if (!seen.insert(source).second) continue;
      if (std::vector<std::string> nested = sources_of(source); !nested.empty()) {
        pending.insert(pending.end(), nested.rbegin(), nested.rend());
        continue;
      }
      source_row.bind(1, source);
      const bool found = source_row.step();
      std::optional<std::string> text;
      bool forgotten = false;
      if (found) {
        forgotten = source_row.checked_text(1) == "tombstoned";
        const std::string stored = source_row.checked_text(0);
        if (!forgotten) {
          text = unless_damaged(source,
                                [&] { return open_record_text(provider, source, "text", stored); });
        }
      }
      source_row.reset();
      if (forgotten) continue;
      if (!text) {
        LOG_INFO(kTarget, "a summary's source cannot be read; the summary is left out",
                 {{"rid", rid}, {"source", source}});
        return std::nullopt;
      }
      held.push_back(HeldSource{source, std::move(*text)});
    }
    return held;
  };
  std::erase_if(rows, [&](MemoryWithEmbedding& m) {
    std::vector<std::string> direct = sources_of(m.rid);
    if (direct.empty()) return false;
    std::optional<std::vector<HeldSource>> held = held_of(m.rid, std::move(direct));
    if (!held) return true;
    m.held = std::move(*held);
    return false;
  });
}

// The live edges naming `rid` at either end.
struct EdgeRow {
  std::string src;
  std::string dst;
  std::string rel_type;
  double weight = 0;
};
std::vector<EdgeRow> edges_naming(Statement& st, const std::string& rid) {
  st.bind(1, rid);
  std::vector<EdgeRow> edges;
  while (st.step()) {
    edges.push_back(EdgeRow{st.checked_text(0), st.checked_text(1), st.checked_text(2),
                            st.checked_double(3)});
  }
  st.reset();
  return edges;
}

enum class ClusterOutcome { kConsolidated, kSkipped, kDeferred };

// Consolidates one cluster in one write transaction. Members whose rows
// changed since they were read are dropped and the plan made again.
ClusterOutcome consolidate_cluster(VexlorDB& db, std::vector<MemoryWithEmbedding> members,
                                   uint64_t min_cluster_size, double now, nlohmann::json& result) {
  const size_t min_size = static_cast<size_t>(std::max<uint64_t>(min_cluster_size, 1));
  const EncryptionProvider* enc = db.encryption();
  while (true) {
    if (members.size() < min_size) return ClusterOutcome::kSkipped;
    ClusterPlan plan = plan_cluster(db, members, now);
    const std::string new_rid = plan.memory.rid;

    std::optional<SyncWriteGuard> slot = db.write_router().try_enter_sync_writer();
    if (!slot) return ClusterOutcome::kDeferred;
    const std::shared_ptr<const SearchState> state = db.search_state();

    // The summary is written through the write pipeline, inside this
    // transaction, like a recorded memory.
    memories::RecordStage summary(db, state, memories::StageRoute::kSync);
    WriteScope scope = db.begin_write();
    WriterHold hold;
    Connection& conn = scope.conn();
    if (std::vector<size_t> changed = changed_members(conn, members); !changed.empty()) {
      LOG_INFO(kTarget, "sources changed since they were read; left out of the cluster",
               {{"changed", std::to_string(changed.size())},
                {"cluster_size", std::to_string(members.size())}});
      for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      continue;  // the scope rolls back an empty transaction
    }

    summary.stage(conn, std::span(&plan.memory, 1));
    // The importance the summary was given (its namespace's calibration
    // applied), which the "consolidate" entry carries as its record does.
    plan.importance = plan.memory.importance;

    // Edge carry-over: every live edge naming a member is repeated with the
    // summary in the member's place.
    std::set<std::string> names;
    std::vector<claims::RelationEffects> relations;
    {
      Statement edges = conn.prepare(
          "SELECT src, dst, rel_type, weight FROM edges WHERE (src = ?1 OR dst = ?1) AND "
          "tombstoned = 0");
      for (const MemoryWithEmbedding& m : members) {
        for (const EdgeRow& e : edges_naming(edges, m.rid)) {
          names.insert(e.src);
          names.insert(e.dst);
          if (e.src == m.rid) {
            claims::relate_in_tx(db, conn, new_rid, e.dst, e.rel_type, e.weight,
                                 relations.emplace_back());
          } else if (e.dst == m.rid) {
            claims::relate_in_tx(db, conn, e.src, new_rid, e.rel_type, e.weight,
                                 relations.emplace_back());
          }
        }
      }
    }

    const auto hlc = db.tick_hlc().to_bytes();
    {
      Statement member_row = conn.prepare(
          "INSERT OR IGNORE INTO consolidation_members (consolidation_rid, source_rid, hlc, "
          "actor_id) VALUES (?1, ?2, ?3, ?4)");
      Statement demote = conn.prepare(
          "UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
          "updated_at = ?2, importance = importance * ?3 WHERE rid = ?4 AND "
          "consolidation_status = 'active'");
      for (const std::string& source : plan.source_rids) {
        member_row.bind_all(new_rid, source, std::span<const uint8_t>(hlc), db.actor_id());
        member_row.run();
        member_row.reset();
        demote.bind_all(new_rid, now, kDemotedImportanceFactor, source);
        demote.run();
        demote.reset();
      }
    }

    nlohmann::json payload = {{"cluster_size", members.size()},
                              {"consolidated_rid", new_rid},
                              {"half_life", plan.half_life},
                              {"importance", plan.importance},
                              {"metadata", plan.metadata},
                              {"source_rids", plan.source_rids},
                              {"summary_preview", utf8_byte_prefix(plan.summary, kSummaryPreviewBytes)},
                              {"text", plan.summary},
                              {"valence", plan.valence}};
    seal_payload(enc, payload, {"summary_preview", "text"});
    const Blob hash(plan.memory.embedding_hash.begin(), plan.memory.embedding_hash.end());
    db.log_op_in_tx(conn, "consolidate", new_rid, payload, hash, std::nullopt,
                    static_cast<int64_t>(state->generation));
    scope.commit();

    // Durable from here; the in-memory state follows under the writer.
    summary.publish();
    for (const std::string& source : plan.source_rids) {
      cache_mark_consolidated(db, source, kDemotedImportanceFactor);
    }
    for (const claims::RelationEffects& r : relations) claims::mirror_relation(db, r);

    result = {{"cluster_size", members.size()},
              {"consolidated_rid", new_rid},
              {"entities_linked", names.size()},
              {"importance", plan.importance},
              {"source_rids", plan.source_rids},
              {"summary", plan.summary}};
    return ClusterOutcome::kConsolidated;
  }
}

}  // namespace

std::vector<Cluster> find_clusters(std::span<const MemoryWithEmbedding> memories,
                                   const EntityMap* entity_map, uint64_t min_cluster_size,
                                   uint64_t max_cluster_size, double sim_threshold,
                                   double time_window_days, const SimilarityScale* scale,
                                   const JoinTest& joins) {
  const size_t n = memories.size();
  std::vector<Cluster> clusters;
  if (n < min_cluster_size) return clusters;
  std::vector<size_t> by_time(n);
  std::iota(by_time.begin(), by_time.end(), size_t{0});
  std::stable_sort(by_time.begin(), by_time.end(), [&](size_t a, size_t b) {
    return std::strong_order(memories[a].created_at, memories[b].created_at) < 0;
  });
  const double window = time_window_days * 86400.0;
  const bool use_entities = entity_map != nullptr && !entity_map->empty();
  // Two memories pass the entity test unless both have a non-empty set and
  // the sets share no name.
  auto share_entities = [&](const std::string& a, const std::string& b) {
    auto ia = entity_map->find(a);
    auto ib = entity_map->find(b);
    if (ia == entity_map->end() || ib == entity_map->end()) return true;
    if (ia->second.empty() || ib->second.empty()) return true;
    const auto& small = ia->second.size() <= ib->second.size() ? ia->second : ib->second;
    const auto& large = ia->second.size() <= ib->second.size() ? ib->second : ia->second;
    return std::any_of(small.begin(), small.end(),
                       [&](const std::string& name) { return large.contains(name); });
  };

  // The distinct texts each memory brings to a cluster.
  std::vector<std::set<std::string_view>> texts(n);
  for (size_t i = 0; i < n; ++i) {
    if (memories[i].held.empty()) texts[i].insert(trim_unicode_space(memories[i].text));
    for (const HeldSource& h : memories[i].held) texts[i].insert(trim_unicode_space(h.text));
  }
  auto joined_size = [&](const std::set<std::string_view>& into, size_t j) {
    return into.size() + static_cast<size_t>(std::count_if(
                             texts[j].begin(), texts[j].end(),
                             [&](std::string_view t) { return !into.contains(t); }));
  };

  std::vector<bool> claimed(n, false);
  for (size_t seed : by_time) {
    if (claimed[seed]) continue;
    claimed[seed] = true;
    Cluster cluster{seed};
    const MemoryWithEmbedding& s = memories[seed];
    std::set<std::string_view> held = texts[seed];
    const bool full = !s.held.empty() && held.size() >= max_cluster_size;
    // A memory the cluster turned down may join once a later member says
    // what it says: the later memories are walked again while one joins.
    bool joined = true;
    for (int pass = 0; pass < 3 && joined && !full; ++pass) {
    joined = false;
    for (size_t j : by_time) {
      if (j <= seed || claimed[j]) continue;
      const MemoryWithEmbedding& m = memories[j];
      if (!m.held.empty() && joined_size(held, j) > max_cluster_size) continue;
      if (std::abs(m.created_at - s.created_at) > window) continue;
      bool within_bounds = !use_entities || share_entities(s.rid, m.rid);
      if (within_bounds) {
        double similarity = cosine_similarity(s.embedding, m.embedding);
        if (scale != nullptr) similarity = scale->to_reference(similarity);
        within_bounds = similarity >= sim_threshold;
      }
      if (joins ? !joins(cluster, j, within_bounds) : !within_bounds) continue;
      cluster.push_back(j);
      claimed[j] = true;
      joined = true;
      held.insert(texts[j].begin(), texts[j].end());
      if (cluster.size() >= max_cluster_size || held.size() >= max_cluster_size) {
        joined = false;
        break;
      }
    }
    }
    if (cluster.size() >= min_cluster_size) {
      // The members in time order, as they were written.
      std::vector<size_t> rank(n);
      for (size_t k = 0; k < n; ++k) rank[by_time[k]] = k;
      std::stable_sort(cluster.begin() + 1, cluster.end(),
                       [&](size_t x, size_t y) { return rank[x] < rank[y]; });
      clusters.push_back(std::move(cluster));
    }
  }
  return clusters;
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  double dot = 0;
  for (size_t k = 0; k < n; ++k) dot += static_cast<double>(a[k]) * static_cast<double>(b[k]);
  double na = 0;
  for (float x : a) na += static_cast<double>(x) * static_cast<double>(x);
  double nb = 0;
  for (float x : b) nb += static_cast<double>(x) * static_cast<double>(x);
  if (!(na > 0) || !(nb > 0)) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<float> mean_embedding(std::span<const MemoryWithEmbedding> members) {
  if (members.empty()) return {};
  std::vector<float> mean(members.front().embedding.size(), 0.0f);
  for (const MemoryWithEmbedding& m : members) {
    const size_t n = std::min(mean.size(), m.embedding.size());
    for (size_t k = 0; k < n; ++k) mean[k] += m.embedding[k];
  }
  const auto count = static_cast<float>(members.size());
  for (float& x : mean) x /= count;
  return mean;
}

std::string extractive_summary(std::span<const MemoryWithEmbedding> members) {
  if (members.empty()) return {};
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return greater_total(members[a].importance, members[b].importance);
  });
  const std::string& lead = members[order.front()].text;
  std::string summary = lead;
  std::unordered_set<std::string_view> taken;
  for (size_t i = 1; i < order.size(); ++i) {
    const std::string_view text = trim_unicode_space(members[order[i]].text);
    if (text.empty() || text == lead || !taken.insert(text).second) continue;
    summary.append(" | ").append(text);
  }
  return summary;
}

std::vector<MemoryWithEmbedding> summary_parts(std::span<const MemoryWithEmbedding> members) {
  std::vector<MemoryWithEmbedding> parts;
  std::unordered_set<std::string> taken;
  for (const MemoryWithEmbedding& m : members) {
    if (m.held.empty()) {
      if (taken.insert(m.rid).second) parts.push_back(m);
      continue;
    }
    for (const HeldSource& h : m.held) {
      if (!taken.insert(h.rid).second) continue;
      MemoryWithEmbedding& part = parts.emplace_back();
      part.rid = h.rid;
      part.text = h.text;
      part.importance = m.importance;
    }
  }
  return parts;
}

std::vector<std::vector<MemoryWithEmbedding>> find_consolidation_candidates(
    VexlorDB& db, uint64_t min_cluster_size, uint64_t limit, bool entity_overlap,
    double sim_threshold, double time_window_days) {
  std::vector<MemoryWithEmbedding> rows;
  EntityMap names;  // every linked name, for the judgement
  std::optional<conflicts::PairJudge> judge;
  std::optional<conflicts::SubjectEvidence> evidence;
  {
    ConnectionGuard conn = db.reader();
    // The newest candidates, taken oldest first: clustering lets a memory
    // join only a seed that comes before it. The unary + keep the planner
    // on the created_at index, which stops the read after `limit` rows.
    rows = read_memories(*conn,
                         "WHERE +consolidation_status = 'active' AND +storage_tier = 'hot' AND "
                         "+type IN ('episodic', 'semantic') AND embedding IS NOT NULL AND rid NOT "
                         "IN (SELECT memory_a FROM conflicts WHERE status = 'open' UNION ALL "
                         "SELECT memory_b FROM conflicts WHERE status = 'open') ORDER BY "
                         "created_at DESC, rowid DESC LIMIT ?1",
                         sql_limit(limit), db.encryption(), db.embedding_dim());
    std::reverse(rows.begin(), rows.end());
    read_held_sources(*conn, db.encryption(), rows);
    if (rows.size() >= std::max<uint64_t>(min_cluster_size, 1)) {
      names = read_entity_map(*conn, rows);
      judge.emplace(conflicts::PairJudge::load(db, *conn));
      if (entity_overlap) evidence.emplace(conflicts::SubjectEvidence::load(db, *conn));
    }
  }
  if (!judge) return {};
  // The entity test counts only names that are evidence of one subject
  // (read after the reader is released: the graph index has its own lock).
  std::optional<EntityMap> entities;
  if (evidence) entities = evidence_only(names, *evidence);
  const SimilarityScale& scale = conflicts::similarity_scale(db);

  // Namespaces in order of first appearance, rows in row order.
  std::vector<std::vector<MemoryWithEmbedding>> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (MemoryWithEmbedding& m : rows) {
    auto [it, fresh] = group_of.try_emplace(m.namespace_, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(std::move(m));
  }

  std::vector<std::vector<MemoryWithEmbedding>> out;
  for (const std::vector<MemoryWithEmbedding>& group : groups) {
    SameThingTest same_thing(*judge, group, names, scale);
    const JoinTest joins = [&](std::span<const size_t> cluster, size_t j, bool within_bounds) {
      return same_thing(cluster, j, within_bounds);
    };
    for (const Cluster& cluster :
         find_clusters(group, entities ? &*entities : nullptr, min_cluster_size,
                       kMaxConsolidationCluster, sim_threshold, time_window_days, &scale,
                       joins)) {
      std::vector<MemoryWithEmbedding>& members = out.emplace_back();
      members.reserve(cluster.size());
      for (size_t i : cluster) members.push_back(group[i]);
    }
  }
  return out;
}

std::vector<nlohmann::json> consolidate(VexlorDB& db, uint64_t min_cluster_size, uint64_t limit,
                                        bool entity_overlap, bool dry_run, double sim_threshold,
                                        double time_window_days) {
  std::vector<std::vector<MemoryWithEmbedding>> clusters = find_consolidation_candidates(
      db, min_cluster_size, limit, entity_overlap, sim_threshold, time_window_days);
  std::vector<nlohmann::json> results;
  if (dry_run) {
    for (const std::vector<MemoryWithEmbedding>& cluster : clusters) {
      std::vector<std::string> texts;
      for (const MemoryWithEmbedding& m : cluster) texts.push_back(m.text);
      results.push_back({{"cluster_size", cluster.size()},
                         {"preview_summary", extractive_summary(summary_parts(cluster))},
                         {"source_rids", rids_of(cluster)},
                         {"texts", texts}});
    }
    return results;
  }
  return consolidate_clusters(db, std::move(clusters), min_cluster_size, now_secs());
}

std::vector<nlohmann::json> consolidate_clusters(
    VexlorDB& db, std::vector<std::vector<MemoryWithEmbedding>> clusters,
    uint64_t min_cluster_size, double now, uint64_t max_consolidations) {
  std::vector<nlohmann::json> results;
  for (std::vector<MemoryWithEmbedding>& cluster : clusters) {
    if (results.size() >= max_consolidations) break;
    nlohmann::json result;
    const ClusterOutcome outcome =
        consolidate_cluster(db, std::move(cluster), min_cluster_size, now, result);
    if (outcome == ClusterOutcome::kDeferred) {
      LOG_INFO(kTarget, "re-embedding cutover in progress; remaining clusters left for later",
               {{"consolidated", std::to_string(results.size())}});
      break;
    }
    if (outcome == ClusterOutcome::kConsolidated) results.push_back(std::move(result));
  }
  return results;
}

void cache_mark_consolidated(VexlorDB& db, const std::string& rid, double factor) {
  db.scoring_cache().with_write([&](ScoringWriter& w) {
    w.update(rid, [&](ScoringRow& row) {
      row.consolidation_status = "consolidated";
      row.importance *= factor;
    });
  });
}

std::optional<MemoryWithEmbedding> read_memory_row(const Statement& st,
                                                   const EncryptionProvider* provider,
                                                   size_t dim) {
  if (st.is_null(3)) return std::nullopt;
  const std::optional<std::string> id = intact_rid(st, 0);
  if (!id) return std::nullopt;
  const std::string& rid = *id;
  std::optional<MemoryWithEmbedding> opened = unless_damaged(rid, [&] {
    MemoryWithEmbedding m;
    m.embedding = open_record_embedding(provider, rid, st.checked_blob(3));
    m.text = open_record_text(provider, rid, "text", st.checked_text(2));
    if (const std::optional<std::string> metadata = st.checked_opt_text(9)) {
      m.metadata =
          parse_stored_json("metadata", open_record_text(provider, rid, "metadata", *metadata));
    } else {
      m.metadata = nlohmann::json::object();
    }
    m.memory_type = st.checked_text(1);
    m.created_at = st.checked_double(4);
    m.importance = st.checked_double(5);
    m.valence = st.checked_double(6);
    m.half_life = st.checked_double(7);
    m.last_access = st.checked_double(8);
    m.namespace_ = st.checked_text(10);
    m.updated_at = st.checked_double(11);
    return m;
  });
  if (!opened || opened->embedding.size() != dim) return std::nullopt;
  opened->rid = rid;
  return opened;
}

std::vector<MemoryWithEmbedding> read_memories(Connection& conn, std::string_view tail,
                                               int64_t limit, const EncryptionProvider* provider,
                                               size_t dim) {
  Statement st = conn.prepare(str_cat("SELECT ", kMemoryRowColumns, " FROM memories ", tail));
  st.bind(1, limit);
  std::vector<MemoryWithEmbedding> out;
  while (st.step()) {
    if (auto m = read_memory_row(st, provider, dim)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace vexlordb::cognition
