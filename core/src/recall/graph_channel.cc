#include "recall/graph_channel.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>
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

constexpr std::string_view kPerson = "person";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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
  double pre_score = 0;
};

// What the channel learnt from the graph, copied out of the lock.
struct GraphFindings {
  GraphSeeds seeds;
  std::vector<PlannedBoost> boosts;
  std::vector<GraphCandidate> candidates;
};

GraphIndex::ActivationMap walk_activations(const GraphIndex& graph,
                                           const std::vector<std::string>& seeds) {
  GraphIndex::ActivationMap map;
  for (GraphIndex::ExpandedEntity& e : graph.expand_bfs(seeds, kWalkHops, kWalkNodes)) {
    // A later entry of the same name replaces an earlier one.
    map.insert_or_assign(std::move(e.name), GraphIndex::Activation{e.hops, e.activation});
  }
  return map;
}

GraphFindings gather(const GraphIndex& graph, const RecallRun& run,
                     const std::vector<std::string>& best_rids,
                     const std::unordered_set<std::string_view>& admitted) {
  GraphFindings found;
  found.seeds = choose_graph_seeds(graph, run.query.query_text, best_rids);
  const GraphSeeds& seeds = found.seeds;
  if (seeds.seeds.empty() || !(seeds.weight > 0)) return found;

  const GraphIndex::ActivationMap activations = walk_activations(graph, seeds.seeds);
  if (activations.empty()) return found;

  // Hits already in the list: proximity, and the connecting entity with the
  // highest seed weight (the first one wins ties).
  for (size_t i = 0; i < run.candidates.size(); ++i) {
    const std::string_view rid = run.candidates[i].rid;
    const double proximity = graph.graph_proximity(rid, activations);
    if (!(proximity > 0)) continue;
    PlannedBoost boost{i, proximity, std::nullopt, 1.0};
    for (std::string_view name : graph.entities_for_memory(rid)) {
      if (!activations.contains(name)) continue;
      double weight = 1.0;
      if (auto it = seeds.seed_weights.find(text::to_lower(name)); it != seeds.seed_weights.end()) {
        weight = it->second;
      }
      if (!boost.via || weight > boost.entity_weight) {
        boost.via = std::string(name);
        boost.entity_weight = weight;
      }
    }
    found.boosts.push_back(std::move(boost));
  }

  // Memories of every entity the walk reached.
  std::vector<std::string> names;
  names.reserve(activations.size());
  for (const auto& [name, activation] : activations) names.push_back(name);
  for (const std::string& rid : graph.memories_for_entities(names)) {
    if (admitted.contains(rid)) continue;
    GraphCandidate c{rid, graph.graph_proximity(rid, activations), std::nullopt};
    for (std::string_view name : graph.entities_for_memory(rid)) {
      if (activations.contains(name)) {
        c.via = std::string(name);
        break;
      }
    }
    found.candidates.push_back(std::move(c));
  }
  // The graph hands the rids over as a set; rid order makes ties repeatable.
  std::sort(found.candidates.begin(), found.candidates.end(),
            [](const GraphCandidate& a, const GraphCandidate& b) { return a.rid < b.rid; });
  return found;
}

std::string graph_reason(const std::string& entity) {
  return str_cat("graph-connected via ", entity);
}

}  // namespace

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
  // The admitted rids (pack hits are not admitted).
  std::unordered_set<std::string_view> admitted;
  for (const Candidate& c : run.candidates) {
    if (!c.is_pack_hit()) admitted.insert(c.rid);
  }

  GraphFindings found = run.db.with_graph_read(
      [&](const GraphIndex& graph) { return gather(graph, run, best_rids, admitted); });
  if (found.boosts.empty() && found.candidates.empty()) return;
  const double graph_weight = found.seeds.weight;
  const RecallQuery& q = run.query;

  // Boosts, and the candidates' filters and pre-scores, from the cache.
  std::vector<GraphCandidate> kept;
  const ScoringCache& cache = run.db.scoring_cache();
  cache.with_read([&](const ScoringMap& rows) {
    for (const PlannedBoost& b : found.boosts) {
      Candidate& r = run.candidates[b.index];
      auto row = rows.find(r.rid);
      const double factor = row != rows.end() && row->second.consolidation_status == "consolidated"
                                ? kConsolidatedBoostFactor
                                : 1.0;
      r.lifts.graph +=
          std::min(b.proximity * graph_weight * b.entity_weight * factor, kMaxGraphBoost);
      r.scores.graph_proximity = b.proximity;
      rescore(r, run.weights, run.sentiment);
      if (b.via) {
        r.graph_via = static_cast<uint32_t>(run.graph_reasons.size());
        run.graph_reasons.push_back(graph_reason(*b.via));
      }
    }
    for (GraphCandidate& c : found.candidates) {
      auto row = rows.find(c.rid);
      if (row == rows.end() || !passes_filters(row->second, q, kGraphFilters)) continue;
      c.pre_score = (0.7 * c.proximity + 0.3) * row->second.importance;
      kept.push_back(std::move(c));
    }
  });
  stable_sort_descending(kept, [](const GraphCandidate& c) { return c.pre_score; });
  const size_t limit = saturating_mul(kCandidatesPerResult, std::max<size_t>(q.top_k, 1));
  if (kept.size() > limit) kept.resize(limit);
  if (kept.empty()) return;

  std::vector<std::string> rids;
  rids.reserve(kept.size());
  for (const GraphCandidate& c : kept) rids.push_back(c.rid);
  const std::vector<const std::vector<float>*> vectors = run.vectors.lookup(rids);

  cache.with_read([&](const ScoringMap&) {
    for (size_t i = 0; i < kept.size(); ++i) {
      const GraphCandidate& c = kept[i];
      const auto [entry, handle] = cache.find_locked(c.rid);
      if (entry == nullptr || vectors[i] == nullptr) continue;
      const ScoringRow& s = entry->second;
      // No admission threshold: a reached memory may even point away.
      const double similarity = kernels::cosine_similarity(q.query_embedding, *vectors[i]);
      Candidate r =
          score_standard(s, similarity, scoring::relative_similarity(run.reference, similarity),
                         run.weights, run.now, run.sentiment);
      r.scores.graph_proximity = c.proximity;
      r.graph_scored = true;
      rescore(r, run.weights, run.sentiment);
      r.rid = run.keep_rid(c.rid);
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
