/*
 * Checks the graph channel at three levels: the choice of seeds on a small hand-built graph, the
 * merge that picks reached memories against a plain full sort, and whole recalls on a database.
 * The whole-recall tests first store memories, then link the returned rids to entities under the
 * graph's write lock, and only then query. A lift or a new hit is attributed to the graph by
 * running the same query with expand_entities off and then on. The cost test reads the
 * process-wide examined counter before and after a recall and checks the difference.
 */
#include "recall/graph_channel.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "knowledge/graph_index.h"
#include "recall/pipeline_test_support.h"

namespace vexlordb::recall {
namespace {

using ::vexlordb::testing::axis;
using ::vexlordb::testing::find_rid;
using ::vexlordb::testing::has_reason;
using ::vexlordb::testing::RecallTest;
using ::vexlordb::testing::StoredMemory;

TEST(GraphSeedsTest, SeedsAndWeightFollowTheQuery) {
  GraphIndex g;
  g.ensure_entity("paris", "place", 1);
  g.ensure_entity("berlin", "place", 1);
  g.ensure_entity("alice", "person", 3);
  g.ensure_entity("bob", "person", 1);
  g.ensure_entity("carol", "person", 1);
  g.ensure_entity("acme", "org", 1);
  g.add_edge("alice", "bob", 1.0f);
  g.add_edge("bob", "carol", 1.0f);
  // From alice, two hops reach bob, then carol through bob; acme is one hop away too, but is no
  // person, so the relationship cue must leave it out of the seeds.
  g.add_edge("alice", "acme", 1.0f);
  for (int i = 0; i < 10; ++i) g.ensure_entity(str_cat("city", i), "place", 1);
  for (int i = 0; i < 20; ++i) g.ensure_entity(str_cat("person", i), "person", 1);
  g.link_memory("m1", "paris");
  g.link_memory("m2", "berlin");
  // m2 names berlin before paris. With m1 taken first, paris is already a seed and only berlin is
  // added, which shows that duplicates are dropped and link order is kept.
  g.link_memory("m2", "paris");
  g.link_memory("m3", "acme");
  g.link_memory("m4", "alice");

  // The first 15 people join, and the first 8 seeds are kept.
  std::vector<std::string> first_people = {"alice", "bob", "carol"};
  // Three named people and person0 to person4 make up the eight seeds kept, out of the 23 people
  // in the graph.
  for (int i = 0; i < 5; ++i) first_people.push_back(str_cat("person", i));
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> best_rids;
    double weight;
    std::vector<std::string> seeds;
  };
  // Seeds are compared in order, and "alice in paris" shows that they follow the order of the
  // graph's matches, not of the words. Without text only three best hits count, so m4 and its
  // alice stay out. The ten cities weigh 0.45 because the weight is set from all the matches
  // before the list is cut to eight.
  const std::vector<Case> cases = {
      {"a trip to paris", {}, 0.36, {"paris"}},
      {"paris or berlin", {}, 0.45, {"paris", "berlin"}},
      {"alice in paris", {}, 0.6, {"paris", "alice"}},
      {"nothing known", {}, 0.0, {}},
      {std::nullopt, {"m1", "m2", "m3", "m4"}, 0.05, {"paris", "berlin", "acme"}},
      {"how is my team doing", {}, 0.6, first_people},
      {"alice and her teammates", {}, 0.6, {"alice", "bob", "carol"}},
      {"city0 city1 city2 city3 city4 city5 city6 city7 city8 city9", {}, 0.45,
       {"city0", "city1", "city2", "city3", "city4", "city5", "city6", "city7"}},
  };
  for (const Case& c : cases) {
    const GraphSeeds s = choose_graph_seeds(g, c.query, c.best_rids);
    const std::string name = c.query.value_or("(no text)");
    // Exact equality holds because the weight is one of the channel's constants or the larger of
    // two, never the result of arithmetic.
    EXPECT_EQ(s.weight, c.weight) << name;
    EXPECT_EQ(s.seeds, c.seeds) << name;
  }
  const GraphSeeds named = choose_graph_seeds(g, "alice", {});
  EXPECT_DOUBLE_EQ(named.seed_weights.at("alice"), 1.0 / (1.0 + std::log(3.0)));
  // With no seed weights, the walk gives each entity the weight 1.0.
  EXPECT_TRUE(choose_graph_seeds(g, std::nullopt, {"m1"}).seed_weights.empty());
}

class GraphChannelTest : public RecallTest {
 protected:
  // The score the graph adds to `rid`, which the query "alice" finds by its
  // vector.
  double boost_of(const std::string& rid, bool include_consolidated = false) {
    RecallQuery q = query(5);
    q.query_text = "alice";
    q.skip_reinforce = true;
    q.include_consolidated = include_consolidated;
    // Both recalls use one query object and differ in expand_entities alone, so subtracting the
    // scores leaves the graph's lift.
    const auto plain = recall(q);
    q.expand_entities = true;
    const auto expanded = recall(q);
    const RecallResult* before = find_rid(plain, rid);
    const RecallResult* after = find_rid(expanded, rid);
    EXPECT_TRUE(before && after);
    // A gtest ASSERT cannot be used in a function that returns a value. NAN makes the caller's
    // EXPECT_NEAR fail, since no comparison with it holds.
    if (!before || !after) return NAN;
    // Copied, because `after` points into a list that ends with this call.
    last_ = *after;
    return after->score - before->score;
  }
  RecallResult last_;
};

TEST_F(GraphChannelTest, BoostIsWeightedHalvedForConsolidatedAndCapped) {
  struct Case {
    const char* name;
    std::string status;
    std::string entity;   // the entity the memory mentions
    float edge_weight;    // alice - bob
    double boost;
    double proximity;
  };
  // Alice is mentioned 20 times: her own memories get her seed weight.
  const double alice = 1.0 / (1.0 + std::log(20.0));
  // Alice's seed weight is 1 / (1 + ln 20), about 0.25, so her memory gains about 0.15, or 0.075
  // when consolidated. Bob is no seed and weighs 1.0: an edge of 0.5 gives proximity 0.5 / 4 =
  // 0.125 and a lift of 0.075. An edge of 10 gives 2.5 and would lift by 1.5, which kMaxGraphBoost
  // cuts to 0.25, while the reported proximity stays uncapped.
  const std::vector<Case> cases = {
      {"names a person", "active", "alice", 1.0f, 0.6 * alice, 1.0},
      {"consolidated", "consolidated", "alice", 1.0f, 0.6 * alice * 0.5, 1.0},
      {"one hop, light edge", "active", "bob", 0.5f, 0.6 * 0.5 / 4.0, 0.125},
      {"one hop, heavy edge: capped", "active", "bob", 10.0f, 0.25, 2.5},
  };
  for (const Case& c : cases) {
    // The cases reuse alice and bob with other edge weights, so each needs a graph without the
    // previous case's links.
    SetUp();
    const std::string rid =
        add(axis(0), "meeting notes", [&](StoredMemory& m) { m.status = c.status; });
    db_->with_graph_write([&](GraphIndex& g) {
      g.ensure_entity("alice", "person", 20);
      g.ensure_entity("bob", "person", 1);
      g.add_edge("alice", "bob", c.edge_weight);
      g.link_memory(rid, c.entity);
    });
    EXPECT_NEAR(boost_of(rid, c.status == "consolidated"), c.boost, 1e-6) << c.name;
    EXPECT_DOUBLE_EQ(last_.scores.graph_proximity, c.proximity) << c.name;
    EXPECT_EQ(last_.why_retrieved.back(), "graph-connected via " + c.entity) << c.name;
  }
}

TEST_F(GraphChannelTest, ReachedMemoriesJoinWhateverTheirVector) {
  add(axis(0), "meeting notes");
  // Not in the vector index, pointing away from the query.
  const std::string reached = add(axis(0, -1.0f), "lunch plans", [](StoredMemory& m) {
    m.tier = "cold";
  });
  db_->with_graph_write([&](GraphIndex& g) {
    g.ensure_entity("alice", "person", 1);
    g.link_memory(reached, "alice");
  });
  RecallQuery q = query(5);
  q.query_text = "alice";
  const auto without = recall(q);
  // Establishes that the memory is absent without the graph, so its presence below can only come
  // from the walk.
  EXPECT_EQ(find_rid(without, reached), nullptr);
  for (const RecallResult& r : without) {
    for (const std::string& why : r.why_retrieved) EXPECT_EQ(why.find("graph-connected"), std::string::npos);
  }

  q.expand_entities = true;
  const auto with = recall(q);
  const RecallResult* hit = find_rid(with, reached);
  ASSERT_NE(hit, nullptr);
  // Opposite vectors have cosine -1; the channel sets no similarity threshold for the memories it
  // adds.
  EXPECT_DOUBLE_EQ(hit->scores.similarity, -1.0);
  // Alice is herself a seed, at hop 0, so her activation of 1 is divided by 4^0.
  EXPECT_EQ(hit->scores.graph_proximity, 1.0);
  EXPECT_TRUE(has_reason(*hit, "graph-connected via alice"));
  EXPECT_EQ(hit->text, "lunch plans");
}

// The merge of the entities' importance-ordered lists takes exactly what
// sorting every reached memory by pre-score would, with the proximities
// sorting gives, on random graphs with shared memories, ties, negative and
// missing importances, memories without a cached row or passed over, and
// proximities from negative to above 1.
TEST(PickReachedMemoriesTest, TakesTheBestPreScoresLikeAFullSort) {
  // The fixed seed and plain remainders repeat the same rounds on each run, so the round number is
  // enough to find a failing case.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    GraphIndex g;
    ScoringMap rows;
    const int entities = 1 + static_cast<int>(rng() % 6);
    const int memories = static_cast<int>(rng() % 60);
    // Negative importances turn the bounds round: at -0.5, lists of proximity 1.0 and 0.25 give
    // bounds of -0.5 and -0.2375, so the memory is met first in the list that does not give its
    // proximity. The picker must then look the proximity up.
    const double importances[] = {0.0, 0.25, 0.5, 0.5, 0.75, 1.0, -0.5, 2.0};
    for (int e = 0; e < entities; ++e) g.ensure_entity(str_cat("e", e), "unknown", 1);
    for (int m = 0; m < memories; ++m) {
      // The thousands keep rids unique, and as strings they do not sort in creation order:
      // "m10200" comes before "m1500". Ties broken by slot instead of rid would therefore show.
      const std::string rid = str_cat("m", (rng() % 1000) + 1000 * m);
      for (int e = 0; e < entities; ++e) {
        if (rng() % 3 == 0) g.link_memory(rid, str_cat("e", e));
      }
      if (rng() % 8 == 0) continue;  // no cached row
      ScoringRow row;
      row.importance = importances[rng() % std::size(importances)];
      row.consolidation_status = rng() % 5 == 0 ? "consolidated" : "active";
      g.set_memory_rank(rid, row.importance);
      rows.emplace(rid, row);
    }
    std::vector<ReachedEntity> reached;
    const double proximities[] = {1.0, 0.25, 0.0625, 0.0, -0.25, 2.5};
    for (int e = 0; e < entities; ++e) {
      // About a quarter of the entities are left out, sometimes all of them, which must pick
      // nothing.
      if (rng() % 4 != 0) {
        reached.push_back({*g.node_id(str_cat("e", e)), proximities[rng() % std::size(proximities)]});
      }
    }
    const size_t limit = rng() % 15;
    std::vector<uint32_t> passed_over;  // as memories other channels admitted
    for (uint32_t slot = 0; slot < g.slot_count(); ++slot) {
      // Slots are added in ascending order, as the picker's binary search requires.
      if (rng() % 6 == 0) passed_over.push_back(slot);
    }

    // Every reached memory, active and cached, sorted by pre-score.
    std::vector<std::pair<double, std::string>> all;
    std::map<std::string, double> proximity_of;
    for (uint32_t slot = 0; slot < g.slot_count(); ++slot) {
      const std::string& rid = g.slot_rid(slot);
      auto row = rows.find(rid);
      // Kept apart from the proximity, since a memory reached at proximity 0 still ranks, by 0.3 ×
      // importance, while an unreached one must not appear.
      bool linked = false;
      double proximity = 0.0;
      for (uint32_t id : g.slot_nodes(slot)) {
        for (const ReachedEntity& r : reached) {
          if (r.id != id) continue;
          linked = true;
          proximity = std::max(proximity, r.proximity);
        }
      }
      if (!linked || row == rows.end() || row->second.consolidation_status != "active" ||
          std::binary_search(passed_over.begin(), passed_over.end(), slot)) {
        continue;
      }
      // Written with the same operations and constants as the channel, so that equal pre-scores
      // come out equal to the last bit and ties fall to the rid in both.
      all.emplace_back((0.7 * proximity + 0.3) * row->second.importance, rid);
      proximity_of[rid] = proximity;
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::min(limit, all.size()); ++i) expected.push_back(all[i].second);

    const ScoringCache cache(rows);
    std::vector<std::string> actual;
    std::vector<double> picked_proximities;
    cache.with_read([&](const ScoringMap&) {
      // SIZE_MAX lifts the limit on examined memories; a smaller one could end the merge before
      // the full sort's results are found.
      for (const PickedMemory& m : pick_reached_memories(
               g, cache, reached, passed_over,
               [](const ScoringRow& row) { return row.consolidation_status == "active"; }, limit,
               SIZE_MAX)) {
        actual.push_back(g.slot_rid(m.slot));
        picked_proximities.push_back(m.proximity);
      }
      return 0;
    });
    EXPECT_EQ(actual, expected) << "round " << round;
    for (size_t i = 0; i < actual.size() && i < all.size(); ++i) {
      EXPECT_EQ(picked_proximities[i], proximity_of.at(actual[i])) << "round " << round;
    }
  }
}

// A name that every memory mentions does not make a recall look at every
// memory: the channel takes the name's most important memories and looks
// at no more than a bounded number per result.
TEST_F(GraphChannelTest, AHubNameCostsWhatItKeeps) {
  add(axis(0), "the one the vector search finds");
  constexpr int kMemories = 600;
  std::vector<std::string> rids;
  for (int i = 0; i < kMemories; ++i) {
    // Cold: no vector search admits them; only the graph reaches them.
    rids.push_back(add(axis(1), str_cat("note ", i), [&](StoredMemory& m) {
      m.tier = "cold";
      m.importance = static_cast<double>(i) / kMemories;
    }));
  }
  db_->with_graph_write([&](GraphIndex& g) {
    g.ensure_entity("zed", "person", kMemories);
    for (const std::string& rid : rids) g.link_memory(rid, "zed");
  });
  RecallQuery q = query(2);
  q.query_text = "zed";
  q.expand_entities = true;
  q.skip_reinforce = true;
  const uint64_t before = graph_memories_examined();
  const auto hits = recall(q);
  const uint64_t examined = graph_memories_examined() - before;
  EXPECT_GT(examined, 0u);
  // Five per result for two results makes a limit of 10, and eight examined for each makes 80. The
  // extra one leaves room for a passed-over memory, which the counter includes but the limit does
  // not.
  EXPECT_LE(examined, 8u * 5u * 2u + 1u);
  // The graph's results are the name's most important memories (the
  // channel keeps 5 per result wanted: the ten most important).
  size_t from_graph = 0;
  for (const RecallResult& r : hits) {
    if (!has_reason(r, "graph-connected via zed")) continue;
    ++from_graph;
    // Importances are i / 600 and all differ, so the ten best are those from 590 / 600 up.
    EXPECT_GE(r.importance, static_cast<double>(kMemories - 10) / kMemories) << r.rid;
  }
  // Without this, the loop would pass even if the graph had added nothing.
  EXPECT_GT(from_graph, 0u);
}

}  // namespace
}  // namespace vexlordb::recall
