#include "recall/graph_channel.h"

#include <cmath>
#include <optional>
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
  g.add_edge("alice", "acme", 1.0f);
  for (int i = 0; i < 10; ++i) g.ensure_entity(str_cat("city", i), "place", 1);
  for (int i = 0; i < 20; ++i) g.ensure_entity(str_cat("person", i), "person", 1);
  g.link_memory("m1", "paris");
  g.link_memory("m2", "berlin");
  g.link_memory("m2", "paris");
  g.link_memory("m3", "acme");
  g.link_memory("m4", "alice");

  // The first 15 people join, and the first 8 seeds are kept.
  std::vector<std::string> first_people = {"alice", "bob", "carol"};
  for (int i = 0; i < 5; ++i) first_people.push_back(str_cat("person", i));
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> best_rids;
    double weight;
    std::vector<std::string> seeds;
  };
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
    EXPECT_EQ(s.weight, c.weight) << name;
    EXPECT_EQ(s.seeds, c.seeds) << name;
  }
  const GraphSeeds named = choose_graph_seeds(g, "alice", {});
  EXPECT_DOUBLE_EQ(named.seed_weights.at("alice"), 1.0 / (1.0 + std::log(3.0)));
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
    const auto plain = recall(q);
    q.expand_entities = true;
    const auto expanded = recall(q);
    const RecallResult* before = find_rid(plain, rid);
    const RecallResult* after = find_rid(expanded, rid);
    EXPECT_TRUE(before && after);
    if (!before || !after) return NAN;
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
  const std::vector<Case> cases = {
      {"names a person", "active", "alice", 1.0f, 0.6 * alice, 1.0},
      {"consolidated", "consolidated", "alice", 1.0f, 0.6 * alice * 0.5, 1.0},
      {"one hop, light edge", "active", "bob", 0.5f, 0.6 * 0.5 / 4.0, 0.125},
      {"one hop, heavy edge: capped", "active", "bob", 10.0f, 0.25, 2.5},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(find_rid(without, reached), nullptr);
  for (const RecallResult& r : without) {
    for (const std::string& why : r.why_retrieved) EXPECT_EQ(why.find("graph-connected"), std::string::npos);
  }

  q.expand_entities = true;
  const auto with = recall(q);
  const RecallResult* hit = find_rid(with, reached);
  ASSERT_NE(hit, nullptr);
  EXPECT_DOUBLE_EQ(hit->scores.similarity, -1.0);
  EXPECT_EQ(hit->scores.graph_proximity, 1.0);
  EXPECT_TRUE(has_reason(*hit, "graph-connected via alice"));
  EXPECT_EQ(hit->text, "lunch plans");
}

}  // namespace
}  // namespace vexlordb::recall
