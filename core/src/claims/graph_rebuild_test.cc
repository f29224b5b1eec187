/*
 * Checks that a rebuild leaves the live graph index equal to one built straight from the tables.
 * An index is flattened to sorted text by dump, so two of them compare by content even when their
 * nodes are numbered differently. Rows go in by SQL or through store_memory, rebuild_graph_index
 * runs on the fixture's in-memory database, and the result is compared with literal lines, a fresh
 * build or an earlier dump.
 */
#include "claims/graph_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_test_support.h"
#include "memories/forget.h"
#include "memories/write_test_support.h"

namespace vexlordb::claims {
namespace {

using testing::error_text;
using testing::store_memory;

// The index as sorted text, one line per node: name, type, mention count,
// neighbours with weights, linked memories. Independent of node numbering.
std::vector<std::string> dump(const GraphIndex& g) {
  std::vector<std::string> lines;
  // Relies on node ids running from 0 to node_count() - 1 without gaps.
  for (uint32_t id = 0; id < g.node_count(); ++id) {
    std::vector<std::string> adj;
    for (const GraphIndex::Edge& e : g.neighbors(id)) {
      // std::to_string prints six decimals, so a weight of 0.5 reads "0.500000" in the expected
      // lines.
      adj.push_back(g.node_name(e.neighbor) + ":" + std::to_string(e.weight));
    }
    // Parallel edges to one neighbour stay separate entries and sort by their weight text, so
    // 0.250000 comes before 0.500000.
    std::sort(adj.begin(), adj.end());
    const std::vector<std::string_view> linked = g.node_memories(id);
    std::vector<std::string> mems(linked.begin(), linked.end());
    std::sort(mems.begin(), mems.end());
    std::string line = g.node_name(id) + "|" + g.node_type(id) + "|" +
                       std::to_string(g.mention_count(id)) + "|";
    for (const auto& a : adj) line += a + ",";
    line += "|";
    for (const auto& m : mems) line += m + ",";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class GraphRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void sql(const std::string& text) { db_->write([&](Connection& c) { c.exec(text); }); }
  std::vector<std::string> live() {
    // The dump is made of owned strings under the read lock, so nothing refers into the index once
    // the lock is released.
    return db_->with_graph_read([](const GraphIndex& g) { return dump(g); });
  }
  std::vector<std::string> fresh_build() {
    // The guard ends with this function; rebuild_graph_index takes the writer itself, so a test
    // must not hold one across that call.
    ConnectionGuard c = db_->writer();
    return dump(GraphIndex::build_from_db(*c));
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(GraphRebuildTest, EmptyDatabaseGivesNoNodes) {
  EXPECT_EQ(rebuild_graph_index(*db_), 0u);
  EXPECT_TRUE(live().empty());
}

TEST_F(GraphRebuildTest, LoadsEntitiesLiveClaimsAndKnownLinks) {
  sql("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
      "('ada', 'person', 1, 1, 3), ('zoë ångström', 'person', 1, 1, 2);"
      // two live claims between one pair; a claim naming an unknown source;
      // a tombstoned claim
      "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES "
      "('c1', 'ada', 'zoë ångström', 'knows', 0.5, 1), "
      "('c2', 'ada', 'zoë ångström', 'likes', 0.25, 1), "
      "('c3', 'ghost', 'ada', 'knows', 1.0, 1);"
      "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned) VALUES "
      "('c4', 'ada', 'gone', 'knows', 1.0, 1, 1);"
      "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'ada'), "
      "('m1', 'nobody');");

  EXPECT_EQ(rebuild_graph_index(*db_), 3u);
  // Claims c1 and c2 stay two edges, and each edge shows at both of its ends. 'ghost' has no
  // entity row, so it gets type "unknown" and 0 mentions. Tombstoned c4 adds no 'gone' node and
  // the link to 'nobody' adds none either, which leaves three.
  const std::vector<std::string> expected = {
      "ada|person|3|ghost:1.000000,zoë ångström:0.250000,zoë ångström:0.500000,|m1,",
      "ghost|unknown|0|ada:1.000000,|",
      "zoë ångström|person|2|ada:0.250000,ada:0.500000,|",
  };
  EXPECT_EQ(live(), expected);
  EXPECT_EQ(live(), fresh_build());
}

TEST_F(GraphRebuildTest, ReplacesTheIndexInWhole) {
  // No table row backs this edge or link, so a rebuild that merged into the old index would keep
  // these nodes and count more than 'a' and 'b'.
  db_->with_graph_write([](GraphIndex& g) {
    g.add_edge("stale", "only in memory", 1.0f);
    g.link_memory("m9", "stale");
  });
  sql("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES "
      "('c1', 'a', 'b', 'knows', 0.5, 1)");
  EXPECT_EQ(rebuild_graph_index(*db_), 2u);
  EXPECT_EQ(live(), fresh_build());
}

// Forget leaves the memory's rows in memory_entities; a rebuild must not
// link the forgotten memory to its entities again.
TEST_F(GraphRebuildTest, ForgottenMemoriesStayUnlinked) {
  store_memory(*db_, {.rid = "kept", .text = "ada met bob"});
  store_memory(*db_, {.rid = "forgotten", .text = "ada again"});
  sql("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
      "('ada', 'person', 1, 1, 2);"
      "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('kept', 'ada'), "
      "('forgotten', 'ada');");
  rebuild_graph_index(*db_);
  ASSERT_EQ(live(), (std::vector<std::string>{"ada|person|2||forgotten,kept,"}));

  ASSERT_TRUE(memories::forget(*db_, "forgotten"));
  // Taken before the second rebuild: forget has already unlinked the memory in the live index, and
  // the rebuild has to arrive at the same lines from the tables.
  const std::vector<std::string> after_forget = live();
  EXPECT_EQ(after_forget, (std::vector<std::string>{"ada|person|2||kept,"}));
  rebuild_graph_index(*db_);
  EXPECT_EQ(live(), after_forget);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) {
              return g.entities_for_memory("forgotten").size();
            }),
            0u);
}

TEST_F(GraphRebuildTest, UnreadableRowFailsAndKeepsTheOldIndex) {
  sql("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES "
      "('c1', 'a', 'b', 'knows', 0.5, 1)");
  rebuild_graph_index(*db_);
  const std::vector<std::string> before = live();
  // The negative mention count is what makes the load fail. The claim loaded beforehand gives the
  // old index two nodes, so the last comparison would notice an index that was emptied or half
  // replaced.
  sql("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
      "('bad', 'person', 1, 1, -1)");
  EXPECT_NE(error_text([&] { rebuild_graph_index(*db_); }), "<no error>");
  EXPECT_EQ(live(), before);
}

}  // namespace
}  // namespace vexlordb::claims
