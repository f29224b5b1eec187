#include "recall/graph_channel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <queue>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"
#include "knowledge/unicode_text.h"
#include "recall/query_analysis.h"
#include "recall/result.h"
#include "recall/scoring.h"
#include "vector/kernels.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kGraphLogTarget = "vexlordb::engine::recall";

// The graph weights. A seed's memories are lifted by the weight times the
// seed's weight, 1 / (1 + ln(mentions)): about a fifth for a name mentioned
// some fifty times, such as a person the memories talk with or about, whose
// memories a query naming that person should find first. The weights of
// the query's own entities are sized for such names (a rarely mentioned
// entity reaches the cap of kMaxGraphBoost instead).
constexpr double kPersonWeight = 0.6;
constexpr double kOneMatchWeight = 0.36;
constexpr double kManyMatchWeight = 0.45;
constexpr double kNoTextWeight = 0.05;
constexpr double kCueWeight = 0.6;
constexpr size_t kNoTextSeedHits = 3;

constexpr uint8_t kWalkHops = 2;
constexpr size_t kWalkNodes = 30;
constexpr size_t kCueWalkNodes = 50;
constexpr size_t kCuePersons = 15;

constexpr double kConsolidatedBoostFactor = 0.5;
constexpr size_t kCandidatesPerResult = 5;
// The new graph results are taken from the reached entities' memories, best
// pre-score first; at most this many memories per result kept are examined
// (beside those an earlier channel admitted, which are passed over), so
// filters that refuse most of an entity's memories still end the walk.
constexpr size_t kExaminedPerCandidate = 8;
// The pre-score of a reached memory: (kProximityShare × proximity +
// kBaseShare) × importance.
constexpr double kProximityShare = 0.7;
constexpr double kBaseShare = 0.3;

constexpr std::string_view kPerson = "person";

std::atomic<uint64_t> g_memories_examined{0};

// An order key that is a number: a NaN (an infinite proximity times a zero
// importance) orders last.
double orderable(double key) { return std::isnan(key) ? -HUGE_VAL : key; }

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The entities a walk reached, by node id, for the lookups of a memory's
// entities.
class ReachedLookup {
 public:
  struct Entry {
    uint32_t id;
    double proximity;
    double seed_weight;  // 1.0 without one
  };

  explicit ReachedLookup(std::vector<Entry> entries) : by_id_(std::move(entries)) {
    std::sort(by_id_.begin(), by_id_.end(),
              [](const Entry& a, const Entry& b) { return a.id < b.id; });
  }

  const Entry* find(uint32_t id) const {
    const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                     [](const Entry& r, uint32_t v) { return r.id < v; });
    return it != by_id_.end() && it->id == id ? &*it : nullptr;
  }

  // The proximity of a memory linked to `nodes`: the best among its
  // reached entities, at least 0.
  double proximity(std::span<const uint32_t> nodes) const {
    double best = 0.0;
    for (uint32_t id : nodes) {
      if (const Entry* r = find(id); r && r->proximity > best) best = r->proximity;
    }
    return best;
  }
  double proximity(const GraphIndex& graph, uint32_t slot) const {
    return proximity(graph.slot_nodes(slot));
  }

 private:
  std::vector<Entry> by_id_;
};

// The walk from the seeds: the reached entities in walk order, and their
// lookup with the seed weights (by lower-cased name).
struct Walk {
  std::vector<ReachedEntity> reached;
  ReachedLookup lookup;
};

Walk walk(const GraphIndex& graph, const GraphSeeds& seeds) {
  std::vector<ReachedEntity> reached;
  std::vector<ReachedLookup::Entry> entries;
  for (const GraphIndex::ExpandedEntity& e : graph.expand_bfs(seeds.seeds, kWalkHops, kWalkNodes)) {
    const std::optional<uint32_t> id = graph.node_id(e.name);
    if (!id) continue;
    const double proximity = e.activation / std::ldexp(1.0, 2 * e.hops);
    double weight = 1.0;
    if (auto it = seeds.seed_weights.find(text::to_lower(e.name)); it != seeds.seed_weights.end()) {
      weight = it->second;
    }
    // The walk reaches each node once.
    reached.push_back({*id, proximity});
    entries.push_back({*id, proximity, weight});
  }
  return Walk{std::move(reached), ReachedLookup(std::move(entries))};
}

// A boost of the candidate at `index` of the run's candidates.
struct PlannedBoost {
  size_t index;
  double proximity;
  std::optional<std::string> via;  // the connecting entity
  double entity_weight;
};

// A memory the walk reached that no channel admitted.
struct GraphCandidate {
  std::string rid;
  double proximity;
  std::optional<std::string> via;
};

// What the channel learnt from the graph, copied out of the locks.
struct GraphFindings {
  double weight = 0;
  std::vector<PlannedBoost> boosts;
  std::vector<GraphCandidate> candidates;
};

// The connecting entity of a boosted memory: among its reached entities (in
// link order), the one with the highest seed weight, the first on ties.
void connect(const GraphIndex& graph, const ReachedLookup& reached,
             std::span<const uint32_t> nodes, PlannedBoost& boost) {
  const ReachedLookup::Entry* best = nullptr;
  for (uint32_t id : nodes) {
    const ReachedLookup::Entry* r = reached.find(id);
    if (r && (best == nullptr || r->seed_weight > best->seed_weight)) best = r;
  }
  if (best == nullptr) return;
  boost.via = graph.node_name(best->id);
  boost.entity_weight = best->seed_weight;
}

// The first of the memory's entities (in link order) the walk reached.
std::optional<std::string> first_reached(const GraphIndex& graph, const ReachedLookup& reached,
                                         uint32_t slot) {
  for (uint32_t id : graph.slot_nodes(slot)) {
    if (reached.find(id)) return graph.node_name(id);
  }
  return std::nullopt;
}

GraphFindings gather(const GraphIndex& graph, const ScoringCache& cache, const RecallRun& run,
                     const std::vector<std::string>& best_rids, size_t limit) {
  GraphFindings found;
  const GraphSeeds seeds = choose_graph_seeds(graph, run.query.query_text, best_rids);
  if (seeds.seeds.empty() || !(seeds.weight > 0)) return found;
  const Walk w = walk(graph, seeds);
  if (w.reached.empty()) return found;
  found.weight = seeds.weight;

  // Hits already in the list: proximity, and the connecting entity. A hit's
  // row knows its memory's slot (else the rid is looked up). Each step is
  // taken for every hit before the next, so that the reads of different
  // hits overlap instead of waiting for one another.
  const size_t n = run.candidates.size();
  std::vector<const ScoringMap::value_type*> rows(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    if (!run.candidates[i].is_pack_hit()) rows[i] = cache.entry_locked(run.candidates[i].row);
  }
  constexpr uint32_t kNoSlot = UINT32_MAX;
  std::vector<uint32_t> slots(n, kNoSlot);
  for (size_t i = 0; i < n; ++i) {
    if (rows[i] != nullptr && rows[i]->second.graph_epoch == graph.epoch()) {
      slots[i] = rows[i]->second.graph_slot;
    } else if (!run.candidates[i].is_pack_hit()) {
      slots[i] = graph.memory_slot(run.candidates[i].rid).value_or(kNoSlot);
    }
  }
  std::vector<std::span<const uint32_t>> nodes(n);
  for (size_t i = 0; i < n; ++i) {
    if (slots[i] != kNoSlot) nodes[i] = graph.slot_nodes(slots[i]);
  }
  std::vector<uint32_t> admitted;  // the hits' slots
  admitted.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (slots[i] == kNoSlot) continue;
    admitted.push_back(slots[i]);
    const double proximity = w.lookup.proximity(nodes[i]);
    if (!(proximity > 0)) continue;
    PlannedBoost boost{i, proximity, std::nullopt, 1.0};
    connect(graph, w.lookup, nodes[i], boost);
    found.boosts.push_back(std::move(boost));
  }

  // Memories no channel admitted, passing the recall's filters.
  std::sort(admitted.begin(), admitted.end());
  for (const PickedMemory& m : pick_reached_memories(
           graph, cache, w.reached, admitted,
           [&](const ScoringRow& row) { return passes_filters(row, run.filters, kGraphStatus); },
           limit, saturating_mul(kExaminedPerCandidate, limit))) {
    found.candidates.push_back(
        {graph.slot_rid(m.slot), m.proximity, first_reached(graph, w.lookup, m.slot)});
  }
  return found;
}

std::string graph_reason(const std::string& entity) {
  return str_cat(kGraphReasonPrefix, entity);
}

}  // namespace

uint64_t graph_memories_examined() { return g_memories_examined.load(std::memory_order_relaxed); }

std::vector<PickedMemory> pick_reached_memories(
    const GraphIndex& graph, const ScoringCache& cache, std::span<const ReachedEntity> reached,
    std::span<const uint32_t> passed_over,
    const std::function<bool(const ScoringRow&)>& admissible, size_t limit,
    size_t max_examined) {
  std::vector<PickedMemory> kept;
  if (limit == 0 || reached.empty()) return kept;
  // A list's memories are bounded by the list's factor times their rank.
  struct Head {
    double bound;
    uint32_t slot;
    uint32_t list;  // index into `reached`
    uint32_t pos;
  };
  const auto factor = [&](uint32_t list) {
    return kProximityShare * std::max(reached[list].proximity, 0.0) + kBaseShare;
  };
  const auto head_at = [&](uint32_t list, uint32_t pos) {
    const uint32_t slot = graph.node_memory_slots(reached[list].id)[pos];
    return Head{orderable(factor(list) * graph.slot_rank(slot)), slot, list, pos};
  };
  // Heads in (bound descending, rid ascending) order: a max-heap on that.
  const auto after = [&](const Head& a, const Head& b) {
    if (a.bound != b.bound) return a.bound < b.bound;
    return graph.rid_after(a.slot, b.slot);
  };
  std::priority_queue<Head, std::vector<Head>, decltype(after)> heads(after);
  for (uint32_t i = 0; i < reached.size(); ++i) {
    if (!graph.node_memory_slots(reached[i].id).empty()) heads.push(head_at(i, 0));
  }

  // Examined memories with their pre-scores, until no head can beat them.
  struct Scored {
    double pre_score;
    uint32_t slot;
    double proximity;  // NaN: not worked out yet
  };
  const auto worse = [&](const Scored& a, const Scored& b) {
    if (a.pre_score != b.pre_score) return a.pre_score < b.pre_score;
    return graph.rid_after(a.slot, b.slot);
  };
  std::priority_queue<Scored, std::vector<Scored>, decltype(worse)> pending(worse);
  std::optional<ReachedLookup> lookup;  // built when first needed
  const auto proximity_of = [&](uint32_t slot) {
    if (!lookup) {
      std::vector<ReachedLookup::Entry> entries;
      entries.reserve(reached.size());
      for (const ReachedEntity& r : reached) entries.push_back({r.id, r.proximity, 1.0});
      lookup.emplace(std::move(entries));
    }
    return lookup->proximity(graph, slot);
  };
  const auto settle = [&](const Head* next) {
    while (!pending.empty() && kept.size() < limit) {
      const Scored& top = pending.top();
      if (next != nullptr &&
          !(top.pre_score > next->bound ||
            (top.pre_score == next->bound && !graph.rid_after(top.slot, next->slot)))) {
        break;
      }
      kept.push_back({top.slot, std::isnan(top.proximity) ? proximity_of(top.slot)
                                                          : top.proximity});
      pending.pop();
    }
  };

  std::vector<uint32_t> seen;  // a few dozen: a scan is cheaper than a hash set
  size_t examined = 0;
  uint64_t looked_at = 0;
  while (!heads.empty() && kept.size() < limit && examined < max_examined) {
    const Head head = heads.top();
    heads.pop();
    if (head.pos + 1 < graph.node_memory_slots(reached[head.list].id).size()) {
      heads.push(head_at(head.list, head.pos + 1));
    }
    // A memory comes first in the list that gives it its best bound.
    if (std::find(seen.begin(), seen.end(), head.slot) != seen.end()) continue;
    seen.push_back(head.slot);
    ++looked_at;
    if (std::binary_search(passed_over.begin(), passed_over.end(), head.slot)) continue;
    ++examined;
    const ScoringMap::value_type* entry = cache.find_row_locked(graph.slot_rid(head.slot));
    if (entry != nullptr && admissible(entry->second)) {
      const double importance = entry->second.importance;
      if (importance == graph.slot_rank(head.slot) && importance > 0) {
        // Ranked by its importance: this first list is the one that gives
        // the memory its proximity, and the bound is its pre-score.
        pending.push({head.bound, head.slot, std::max(reached[head.list].proximity, 0.0)});
      } else {
        const double proximity = proximity_of(head.slot);
        pending.push({orderable((kProximityShare * proximity + kBaseShare) * importance),
                      head.slot, proximity});
      }
    }
    settle(heads.empty() ? nullptr : &heads.top());
  }
  settle(nullptr);
  g_memories_examined.fetch_add(looked_at, std::memory_order_relaxed);
  return kept;
}

GraphSeeds choose_graph_seeds(const GraphIndex& graph, const std::optional<std::string>& query_text,
                              const std::vector<std::string>& best_rids) {
  GraphSeeds s;
  if (query_text) {
    const std::vector<std::string> words = graph::tokenize(*query_text);
    const std::vector<GraphIndex::EntityMatch> matches = graph.entity_matches_query(words);
    if (!matches.empty()) {
      const bool person = std::any_of(matches.begin(), matches.end(),
                                      [](const auto& m) { return m.entity_type == kPerson; });
      s.weight = person ? kPersonWeight : matches.size() == 1 ? kOneMatchWeight : kManyMatchWeight;
      for (const GraphIndex::EntityMatch& m : matches) {
        const double mentions = std::max<double>(m.mention_count, 1.0);
        s.seed_weights.insert_or_assign(text::to_lower(m.name), 1.0 / (1.0 + std::log(mentions)));
        s.seeds.push_back(m.name);
      }
    }
    if (has_relationship_cue(text::to_lower(*query_text))) {
      if (!s.seeds.empty()) {
        for (const GraphIndex::ExpandedEntity& e :
             graph.expand_bfs(s.seeds, kWalkHops, kCueWalkNodes)) {
          if (e.hops > 0 && graph.entity_type(e.name) == kPerson && !contains(s.seeds, e.name)) {
            s.seeds.push_back(e.name);
          }
        }
      } else {
        const std::vector<std::string> people = graph.entities_by_type(kPerson);
        for (size_t i = 0; i < std::min(people.size(), kCuePersons); ++i) {
          if (!contains(s.seeds, people[i])) s.seeds.push_back(people[i]);
        }
      }
      s.weight = std::max(s.weight, kCueWeight);
    }
  } else {
    // The entities of the best hits so far, hit by hit in link order.
    for (size_t i = 0; i < std::min(best_rids.size(), kNoTextSeedHits); ++i) {
      for (std::string_view name : graph.entities_for_memory(best_rids[i])) {
        if (!contains(s.seeds, name)) s.seeds.emplace_back(name);
      }
    }
    s.weight = kNoTextWeight;
  }
  if (s.seeds.size() > kMaxGraphSeeds) s.seeds.resize(kMaxGraphSeeds);
  return s;
}

void graph_channel(RecallRun& run) {
  LOG_DEBUG(kGraphLogTarget, "graph_expansion",
            {{"results", std::to_string(run.candidates.size())}});
  std::vector<std::string> best_rids;
  if (!run.query.query_text) {
    std::vector<std::pair<double, std::string_view>> ranked;
    ranked.reserve(run.candidates.size());
    for (const Candidate& c : run.candidates) ranked.emplace_back(c.score, c.rid);
    stable_sort_descending(ranked, [](const auto& p) { return p.first; });
    for (size_t i = 0; i < std::min(ranked.size(), kNoTextSeedHits); ++i) {
      best_rids.emplace_back(ranked[i].second);
    }
  }
  const RecallQuery& q = run.query;
  const size_t limit = saturating_mul(kCandidatesPerResult, std::max<size_t>(q.top_k, 1));

  // The graph ranks after the scoring cache: the cache's read lock is
  // taken first, and both are held while the walk picks its memories, so
  // the rows the walk filters on are those it scores with.
  const ScoringCache& cache = run.db.scoring_cache();
  GraphFindings found;
  cache.with_read([&](const ScoringMap&) {
    found = run.db.with_graph_read(
        [&](const GraphIndex& graph) { return gather(graph, cache, run, best_rids, limit); });
    for (const PlannedBoost& b : found.boosts) {
      Candidate& r = run.candidates[b.index];
      const ScoringMap::value_type* row = cache.entry_locked(r.row);
      const double factor = row != nullptr && row->second.consolidation_status == "consolidated"
                                ? kConsolidatedBoostFactor
                                : 1.0;
      r.lifts.graph +=
          std::min(b.proximity * found.weight * b.entity_weight * factor, kMaxGraphBoost);
      r.scores.graph_proximity = b.proximity;
      rescore(r, run.weights, run.sentiment);
      if (b.via) {
        r.graph_via = static_cast<uint32_t>(run.graph_reasons.size());
        run.graph_reasons.push_back(graph_reason(*b.via));
      }
    }
  });
  if (found.candidates.empty()) return;

  std::vector<std::string> rids;
  rids.reserve(found.candidates.size());
  for (const GraphCandidate& c : found.candidates) rids.push_back(c.rid);
  const std::vector<const std::vector<float>*> vectors = run.vectors.lookup(rids);

  cache.with_read([&](const ScoringMap&) {
    for (size_t i = 0; i < found.candidates.size(); ++i) {
      GraphCandidate& c = found.candidates[i];
      const auto [entry, handle] = cache.find_locked(c.rid);
      if (entry == nullptr || vectors[i] == nullptr) continue;
      const ScoringRow& s = entry->second;
      // No admission threshold: a reached memory may even point away.
      const double similarity = kernels::cosine_similarity(q.query_embedding, *vectors[i]);
      Candidate r = score_standard(s, similarity, similarity, run.weights, run.now, run.sentiment);
      r.scores.graph_proximity = c.proximity;
      r.graph_scored = true;
      rescore(r, run.weights, run.sentiment);
      r.rid = run.keep_rid(std::move(c.rid));
      r.row = handle;
      r.vector = vectors[i]->data();
      if (c.via) {
        r.graph_via = static_cast<uint32_t>(run.graph_reasons.size());
        run.graph_reasons.push_back(graph_reason(*c.via));
      }
      run.admit(r);
    }
  });
}

}  // namespace vexlordb::recall
