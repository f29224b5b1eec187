#include "claims/cooccurrence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "knowledge/graph_index.h"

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

// ---- The maintenance cycle's pass of what changed ---------------------------------

// Links of random memories over entities of very different frequencies,
// changed round after round (memories added, links deleted and renamed, a
// rowid handed out again); after each round the pass of what changed must
// hold what counting everything holds: every pair sharing more memories
// than the max_edges-th pair has its claim at its weight (the pairs tied at
// the boundary may differ, as SQLite's order decides them), the counts it
// keeps are the true ones, and the graph index's edges are those a rebuild
// would hold.
class AutoRelateChangesTest : public AutoRelateTest {
 protected:
  std::mt19937 random_{55};
  int next_memory_ = 0;

  std::string entity() {
    // Entity k is picked about twice as often as entity k + 1 ... down to a
    // long tail of rare names.
    std::geometric_distribution<int> pick(0.18);
    return str_cat("e", std::min(pick(random_), 60));
  }
  void add_memories(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string rid = str_cat("m", next_memory_++);
      const int links = 2 + static_cast<int>(random_() % 5);
      for (int k = 0; k < links; ++k) {
        db_->write([&](Connection& c) {
          c.execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                    rid, entity());
        });
      }
    }
  }
  // A link picked by the test's own generator, so that every run changes
  // the same links.
  int64_t some_link(Connection& c) {
    Statement count = c.prepare("SELECT COUNT(*) FROM memory_entities");
    count.step();
    const int64_t n = count.column_int64(0);
    Statement st =
        c.prepare("SELECT rowid FROM memory_entities ORDER BY rowid LIMIT 1 OFFSET ?1");
    st.bind(1, n > 0 ? static_cast<int64_t>(random_() % static_cast<uint64_t>(n)) : 0);
    return st.step() ? st.column_int64(0) : 0;
  }
  void change_links(int deletes, int renames) {
    db_->write([&](Connection& c) {
      for (int i = 0; i < deletes; ++i) {
        c.execute("DELETE FROM memory_entities WHERE rowid = ?1", some_link(c));
      }
      for (int i = 0; i < renames; ++i) {
        const int64_t link = some_link(c);
        c.execute("UPDATE OR IGNORE memory_entities SET entity_name = ?1 WHERE rowid = ?2",
                  entity(), link);
      }
      // The newest row deleted and its rowid handed out again.
      c.exec("DELETE FROM memory_entities WHERE rowid = (SELECT MAX(rowid) FROM memory_entities)");
      c.exec("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES ('m0', 'e0')");
    });
  }
  // pair "a|b" -> memories shared, as counting everything finds it.
  std::map<std::string, int64_t> true_counts() {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT a.entity_name, b.entity_name, COUNT(*) FROM memory_entities a JOIN "
        "memory_entities b ON a.memory_rid = b.memory_rid AND a.entity_name < b.entity_name "
        "GROUP BY 1, 2");
    std::map<std::string, int64_t> out;
    while (st.step()) out[st.column_text(0) + "|" + st.column_text(1)] = st.column_int64(2);
    return out;
  }
  std::map<std::string, double> claim_weights() {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT src, dst, weight FROM claims WHERE tombstoned = 0");
    std::map<std::string, double> out;
    while (st.step()) out[st.column_text(0) + "|" + st.column_text(1)] = st.column_double(2);
    return out;
  }

  // What counting everything holds: every pair sharing more memories than
  // the `edges`-th pair has its claim at its weight, the kept counts are
  // the true ones (of more pairs than are selected, fewer than all), and
  // the graph index holds what a rebuild would.
  void expect_what_counting_everything_holds(uint64_t edges) {
    const std::map<std::string, int64_t> truth = true_counts();
    std::vector<int64_t> sorted;
    for (const auto& [pair, n] : truth) sorted.push_back(n);
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    ASSERT_GT(sorted.size(), edges);
    const int64_t boundary = sorted[edges - 1];
    ASSERT_GT(boundary, 2);  // the floor keeps pairs out of the count
    const std::map<std::string, double> claims = claim_weights();
    for (const auto& [pair, n] : truth) {
      if (n <= boundary) continue;
      SCOPED_TRACE(pair);
      ASSERT_TRUE(claims.count(pair));
      EXPECT_EQ(claims.at(pair), cooccurrence_weight(n));
    }
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT first, second, shared FROM cooccurrence_pairs");
    int kept = 0;
    while (st.step()) {
      ++kept;
      EXPECT_EQ(st.column_int64(2), truth.at(st.column_text(0) + "|" + st.column_text(1)));
    }
    EXPECT_GE(kept, static_cast<int>(edges));
    EXPECT_LT(kept, static_cast<int>(truth.size()));
    const GraphIndex rebuilt = GraphIndex::build_from_db(*c);
    db_->with_graph_read([&](const GraphIndex& g) {
      for (const auto& [pair, weight] : claims) {
        const size_t bar = pair.find('|');
        const std::string a = pair.substr(0, bar), b = pair.substr(bar + 1);
        EXPECT_EQ(g.edge_weights(a, b), rebuilt.edge_weights(a, b)) << pair;
      }
      return 0;
    });
  }
};

TEST_F(AutoRelateChangesTest, HoldsWhatCountingEverythingHolds) {
  constexpr uint64_t kEdges = 25;
  ScopedLogCapture logs;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(str_cat("round ", round));
    add_memories(round == 0 ? 400 : 60);
    if (round > 0) change_links(12, 4);
    const AutoRelateReport r = auto_relate_changes(*db_, kEdges);
    EXPECT_EQ(r.pairs_considered, kEdges);
    expect_what_counting_everything_holds(kEdges);
  }
  // Counted in full once, for the file with no counts; every later round
  // counted its changes.
  EXPECT_EQ(logs.with_message("co-occurrence counted in full").size(), 1u);
  // Over unchanged links a pass writes nothing.
  EXPECT_EQ(auto_relate_changes(*db_, kEdges).edges_upserted, 0u);
}

// An entity naming a value (a year, a time, a date) takes part in no
// co-occurrence relation, in either pass; a name with a number does. A
// pair of one that an earlier build counted and stored is not selected.
TEST_F(AutoRelateChangesTest, EntitiesNamingValuesTakeNoPart) {
  share("Alice", "Acme", 3, "a");
  share("Alice", "2024", 5, "y");
  share("Acme", "17:15", 4, "t");
  share("July 1969", "Apollo 11", 6, "j");
  share("Apollo 11", "Houston", 2, "h");
  const std::map<std::string, double> expected = {{"Acme|Alice", 0.3},
                                                  {"Apollo 11|Houston", 0.2}};
  const AutoRelateReport all = auto_relate(*db_, /*dry_run=*/false, 10);
  EXPECT_EQ(all.pairs_considered, 2u);
  EXPECT_EQ(claim_weights(), expected);
  db_->write([](Connection& c) { c.exec("DELETE FROM claims"); });
  EXPECT_EQ(auto_relate_changes(*db_, 10).pairs_considered, 2u);
  EXPECT_EQ(claim_weights(), expected);

  db_->write([](Connection& c) {
    c.exec("INSERT INTO cooccurrence_pairs (first, second, shared) VALUES ('2024', 'Alice', 50)");
  });
  share("Alice", "Bob", 1, "b");
  EXPECT_EQ(auto_relate_changes(*db_, 10).pairs_considered, 3u);
  EXPECT_EQ(claim_weights().count("2024|Alice"), 0u);
  EXPECT_EQ(claim_weights().count("Alice|Bob"), 1u);
}

// Counted in slices of a few links a pass, with links added, deleted and
// renamed between the slices (above and below the slices' frontier), the
// counts catch up to what counting everything holds; meanwhile the claims
// stay as they were. Links removed until the selected pairs fall under the
// floor start the count over, in slices again.
TEST_F(AutoRelateChangesTest, CountsInSlicesCatchUpToWhatCountingEverythingHolds) {
  constexpr uint64_t kEdges = 25;
  struct Schedule {
    const char* what;
    uint64_t slice;    // links a pass
    bool churn;        // links changed between the slices
    bool fall_under;   // then the top pairs' links removed
  };
  const Schedule schedules[] = {
      {"quiet, small slices", 40, false, false},
      {"links changed between slices", 150, true, false},
      {"the floor falls under the selected pairs", 150, true, true},
  };
  for (const Schedule& s : schedules) {
    SCOPED_TRACE(s.what);
    SetUp();
    add_memories(400);
    auto catch_up = [&](const std::vector<std::string>& claims_meanwhile) {
      for (int pass = 0;; ++pass) {
        ASSERT_LT(pass, 400);
        if (auto_relate_changes(*db_, kEdges, s.slice).pairs_considered > 0) break;
        EXPECT_EQ(claims(), claims_meanwhile);
        if (s.churn) {
          add_memories(2);
          change_links(2, 2);
        }
      }
      expect_what_counting_everything_holds(kEdges);
    };
    catch_up({});
    if (s.fall_under) {
      ScopedLogCapture logs;
      const std::vector<std::string> before = claims();
      db_->write(
          [](Connection& c) { c.exec("DELETE FROM memory_entities WHERE rowid % 10 != 0"); });
      add_memories(60);
      catch_up(before);
      EXPECT_GE(logs.with_message("co-occurrence counted in full").size(), 1u);
    }
  }
}

// A claim another engine wrote (a pass of its own, which leaves no log entry
// to follow) reaches this engine's graph index with its next pass.
TEST_F(AutoRelateChangesTest, ClaimsAnotherEngineWroteReachTheGraphIndex) {
  testing::TempDir dir;
  const std::string path = dir.file("shared.db");
  db_ = VexlorDB::open(path, 8);
  share("a", "b", 3, "x");
  auto other = VexlorDB::open(path, 8);
  EXPECT_EQ(auto_relate_changes(*other, 10).edges_upserted, 1u);
  EXPECT_EQ(auto_relate_changes(*db_, 10).edges_upserted, 0u);  // written already
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.edge_weights("a", "b"); }),
            std::vector<float>{0.3f});
  // Links another engine adds are counted by this one's next pass.
  other->write([](Connection& c) {
    c.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('n1', 'a'), ('n1', 'b')");
  });
  EXPECT_EQ(auto_relate_changes(*db_, 10).edges_upserted, 1u);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.edge_weights("a", "b"); }),
            std::vector<float>{0.4f});
  other.reset();
}

// The work of a pass follows what changed: over unchanged links it runs as
// many statements whatever the number of links.
TEST_F(AutoRelateChangesTest, APassOverUnchangedLinksCostsTheSameAtAnySize) {
  auto statements_of_a_second_pass = [&](int memories) {
    SetUp();
    add_memories(memories);
    auto_relate_changes(*db_, 20);
    const uint64_t before = statements_executed();
    auto_relate_changes(*db_, 20);
    return statements_executed() - before;
  };
  EXPECT_EQ(statements_of_a_second_pass(300), statements_of_a_second_pass(3000));
}

}  // namespace
}  // namespace vexlordb::claims
