#include "claims/cooccurrence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

using testing::query_int;

TEST(CooccurrenceWeightTest, SharedMemoriesOverTenHeldToTheRange) {
  const std::pair<int64_t, double> cases[] = {{1, 0.1}, {2, 0.2}, {5, 0.5},
                                              {10, 1.0}, {25, 1.0}};
  for (const auto& [shared, weight] : cases) EXPECT_DOUBLE_EQ(cooccurrence_weight(shared), weight);
}

class AutoRelateTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void link(const std::string& rid, const std::string& name) {
    db_->write([&](Connection& c) {
      c.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, name);
    });
  }
  // `shared` memories linked to both names.
  void share(const std::string& a, const std::string& b, int shared, const std::string& tag) {
    for (int i = 0; i < shared; ++i) {
      const std::string rid = tag + std::to_string(i);
      link(rid, a);
      link(rid, b);
    }
  }
  std::vector<std::string> claims() {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT src, dst, rel_type, weight, extractor, polarity, namespace, tombstoned FROM claims "
        "ORDER BY src, dst");
    std::vector<std::string> out;
    while (st.step()) {
      out.push_back(st.column_text(0) + "|" + st.column_text(1) + "|" + st.column_text(2) + "|" +
                    st.column_text(3) + "|" + st.column_text(4) + "|" + st.column_text(5) + "|" +
                    st.column_text(6) + "|" + st.column_text(7));
    }
    return out;
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(AutoRelateTest, DryRunAndZeroBudgetWriteNothing) {
  link("m1", "carol");
  link("m1", "alice");
  link("m1", "bob");
  const std::pair<bool, uint64_t> cases[] = {{true, 500}, {false, 0}, {true, 0}};
  for (const auto& [dry_run, max_edges] : cases) {
    const AutoRelateReport r = auto_relate(*db_, dry_run, max_edges);
    EXPECT_EQ(r.dry_run, dry_run);
    EXPECT_EQ(r.pairs_considered, max_edges == 0 ? 0u : 3u);
    EXPECT_EQ(r.edges_upserted, 0u);
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims"), 0);
    EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); }), 0u);
  }
}

TEST_F(AutoRelateTest, OneClaimPerPairWeightedBySharedMemories) {
  link("m1", "carol");  // one memory, three names: three pairs, smaller name first
  link("m1", "alice");
  link("m1", "bob");
  share("dan", "zoë", 4, "d");
  share("eve", "Ångström", 25, "e");

  const AutoRelateReport r = auto_relate(*db_, false, 500);
  EXPECT_EQ(r.pairs_considered, 5u);
  EXPECT_EQ(r.edges_upserted, 5u);
  EXPECT_EQ(claims(), (std::vector<std::string>{
                          "alice|bob|co_occurs_with|0.1|manual|1|default|0",
                          "alice|carol|co_occurs_with|0.1|manual|1|default|0",
                          "bob|carol|co_occurs_with|0.1|manual|1|default|0",
                          "dan|zoë|co_occurs_with|0.4|manual|1|default|0",
                          "eve|Ångström|co_occurs_with|1.0|manual|1|default|0",
                      }));
  // No entities are created; the graph index was rebuilt with the edges.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.edge_count(); }), 5u);
}

TEST_F(AutoRelateTest, BudgetKeepsTheMostSharedPairs) {
  share("a", "b", 1, "x");
  share("c", "d", 7, "y");
  share("e", "f", 3, "z");
  const AutoRelateReport r = auto_relate(*db_, false, 2);
  EXPECT_EQ(r.pairs_considered, 2u);
  EXPECT_EQ(claims(), (std::vector<std::string>{"c|d|co_occurs_with|0.7|manual|1|default|0",
                                                "e|f|co_occurs_with|0.3|manual|1|default|0"}));
}

TEST_F(AutoRelateTest, RepeatedPassUpdatesTheSameClaims) {
  share("a", "b", 2, "x");
  db_->write([](Connection& c) {
    c.exec("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned) "
           "VALUES ('hidden', 'c', 'd', 'co_occurs_with', 0.9, 1, 1)");
  });
  share("c", "d", 1, "y");
  auto_relate(*db_, false, 500);
  const int64_t first_id_count = query_int(*db_, "SELECT COUNT(*) FROM claims");
  const std::string ab_id = [&] {
    ConnectionGuard c = db_->writer();
    return *query_opt_text(*c, "SELECT claim_id FROM claims WHERE src = ?1", "a");
  }();
  share("a", "b", 3, "z");  // now 5 shared
  auto_relate(*db_, false, 500);

  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims"), first_id_count);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims WHERE claim_id = '" + ab_id +
                                "' AND weight = 0.5"),
            1);
  // The tombstoned claim takes the new weight and time but stays hidden.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims WHERE claim_id = 'hidden' AND "
                            "tombstoned = 1 AND weight = 0.1 AND created_at > 1"),
            1);
  EXPECT_FALSE(db_->with_graph_read([](const GraphIndex& g) { return g.node_id("c"); }));
}

TEST_F(AutoRelateTest, FailedUpsertLeavesNoClaimAndNoRebuild) {
  share("a", "b", 3, "x");
  share("c", "d", 1, "y");
  db_->writer()->exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON claims WHEN NEW.src = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_NE(testing::error_text([&] { auto_relate(*db_, false, 500); }), "<no error>");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims"), 0);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); }), 0u);
}

}  // namespace
}  // namespace vexlordb::claims
