#include "memories/supersedes.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "base/test_util.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::error_text;
using testing::store_memory;
using testing::TempDir;

// Every row's link_id and selection_state, a line each.
std::string selections(Connection& c) {
  Statement st =
      c.prepare("SELECT link_id || ' ' || selection_state FROM record_links ORDER BY link_id");
  std::string out;
  while (st.step()) out += st.column_text(0) + "\n";
  return out;
}

class SupersedesTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void mem(const std::string& rid, const std::string& ns = "default",
           const std::string& status = "active") {
    store_memory(*db_, {.rid = rid, .namespace_ = ns, .status = status});
  }

  // A supersedes row written directly, with a clock value of `hlc` (a
  // single byte at the end, so the values order as the numbers do).
  void edge(const std::string& link_id, const std::string& source, const std::string& target,
            const std::string& selection = "selected", const std::string& status = "active",
            int hlc = 1) {
    Blob clock(16, 0);
    clock[15] = static_cast<uint8_t>(hlc);
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
          "selection_state, created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, 'supersedes', ?4, "
          "?5, 0, ?6, 'a')",
          link_id, source, target, status, selection, clock);
    });
  }

  std::string selection(const std::string& link_id) {
    ConnectionGuard c = db_->writer();
    return *query_opt_text(*c, "SELECT selection_state FROM record_links WHERE link_id = ?1",
                           link_id);
  }

  // The gate's refusal text, or "" when it admits the link. `packs` stands
  // for the mounted packs' records.
  std::string gate(const std::string& source, const std::string& target,
                   std::map<std::string, EndpointFacts> packs = {}) {
    const std::string text = error_text([&] {
      ConnectionGuard c = db_->writer();
      gate_supersedes(*c, source, target, [&](std::string_view rid) {
        auto it = packs.find(std::string(rid));
        return it == packs.end() ? std::nullopt : std::optional<EndpointFacts>(it->second);
      });
    });
    return text == "<no error>" ? "" : text;
  }

  WalkOutcome walk(const std::string& from, const std::string& to) {
    ConnectionGuard c = db_->writer();
    return supersedes_walk_reaches(*c, from, to);
  }

  // A chain c0 -> c1 -> ... -> c{n-1} of selected edges.
  void chain(int n) {
    db_->write([&](Connection& c) {
      for (int i = 0; i + 1 < n; ++i) {
        c.execute(
            "INSERT OR IGNORE INTO record_links (link_id, source_rid, target_rid, link_type, "
            "created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, 'supersedes', 0, x'00', 'a')",
            str_cat("l", i), str_cat("c", i), str_cat("c", i + 1));
      }
    });
  }

  std::shared_ptr<VexlorDB> db_;
};

// Each case adds to the state of the ones before it, so every refusal below
// also shows that the checks after it were not reached first.
TEST_F(SupersedesTest, GateRefusesInStepOrder) {
  struct Case {
    std::string step;
    std::function<void()> setup;
    std::string source, target;
    std::string error;
  };
  const std::string ile = "invalid link endpoints: ";
  const std::vector<Case> cases = {
      {"source before target", [] {}, "s", "t", ile + "supersedes source s not found"},
      {"target", [&] { mem("s"); }, "s", "t", ile + "supersedes target t not found"},
      {"liveness before namespace", [&] { mem("dead", "other", "tombstoned"); }, "s", "dead",
       ile + "supersedes endpoints must be live (source active, target tombstoned)"},
      {"source liveness", [&] { mem("t"); }, "dead", "t",
       ile + "supersedes endpoints must be live (source tombstoned, target active)"},
      {"namespace in source, target order", [&] { mem("b1", "b"); mem("a1", "a"); }, "a1", "b1",
       ile + "supersedes endpoints must share a namespace (a vs b)"},
      {"other statuses are live", [&] { mem("c", "default", "consolidated"); }, "c", "t", ""},
      {"one successor before the cycle",
       [&] {
         mem("x");
         edge("L1", "t", "x");
         edge("L0", "x", "s");
       },
       "s", "x",
       "supersede conflict: x already has an active successor t (edge L1); dispute it or "
       "supersede the successor instead"},
      {"cycle", [] {}, "s", "t", "supersede cycle: linking s -> t would create a cycle"},
      {"a reversed selected link", [] {}, "x", "t",
       "supersede cycle: linking x -> t would create a cycle"},
  };
  for (const Case& c : cases) {
    c.setup();
    EXPECT_EQ(gate(c.source, c.target), c.error) << c.step;
  }
  EXPECT_EQ(testing::query_int(*db_, "SELECT COUNT(*) FROM record_links"), 2);  // writes nothing
}

TEST_F(SupersedesTest, GateOnlyFollowsLiveSelectedEdges) {
  for (const char* rid : {"a", "b", "c", "d"}) mem(rid);
  // b -> a is retracted, c -> a was rejected, d -> a is broken: none of them
  // is a successor of a or closes a cycle.
  edge("r", "b", "a", "retracted");
  edge("j", "c", "a", "rejected_conflict");
  edge("k", "d", "a", "selected", "broken_source_forgotten");
  EXPECT_EQ(gate("a", "b"), "");
  EXPECT_EQ(gate("a", "c"), "");
  EXPECT_EQ(gate("a", "d"), "");
  EXPECT_EQ(gate("b", "a"), "");
}

TEST_F(SupersedesTest, GateTakesTargetFactsFromPacksUnlessTheTableHasTheRow) {
  mem("s", "ns");
  mem("gone", "ns", "tombstoned");
  const std::map<std::string, EndpointFacts> packs = {
      {"p", {"ns", "active"}},
      {"q", {"elsewhere", "active"}},
      {"gone", {"ns", "active"}},
      {"src", {"ns", "active"}},
  };
  EXPECT_EQ(gate("s", "p", packs), "");
  EXPECT_EQ(gate("s", "q", packs),
            "invalid link endpoints: supersedes endpoints must share a namespace (ns vs "
            "elsewhere)");
  EXPECT_EQ(gate("s", "gone", packs),
            "invalid link endpoints: supersedes endpoints must be live (source active, target "
            "tombstoned)");
  EXPECT_EQ(gate("src", "s", packs), "invalid link endpoints: supersedes source src not found");
  // This build mounts no pack.
  EXPECT_FALSE(mounted_pack_facts(*db_, "p").has_value());
}

// The walk expands at most 1001 rids: a chain of 1001 records is walked to
// its end, one of 1002 is not.
TEST_F(SupersedesTest, WalkLimitBoundary) {
  chain(1001);
  EXPECT_EQ(walk("c0", "elsewhere"), WalkOutcome::NotReached);
  EXPECT_EQ(walk("c0", "c1000"), WalkOutcome::Reached);
  chain(1002);
  EXPECT_EQ(walk("c0", "elsewhere"), WalkOutcome::LimitExceeded);
  EXPECT_EQ(walk("c0", "c0"), WalkOutcome::LimitExceeded);  // the start is never compared
  mem("c0");
  mem("s");
  EXPECT_EQ(gate("s", "c0"), "chain traversal limit (1000) exceeded walking from c0");
}

TEST_F(SupersedesTest, WalkIsBreadthFirstOverBranchesAndCycles) {
  edge("1", "a", "b");
  edge("2", "a", "c");
  edge("3", "c", "a");  // a cycle: a is queued again and skipped
  edge("4", "c", "d");
  EXPECT_EQ(walk("a", "d"), WalkOutcome::Reached);
  EXPECT_EQ(walk("b", "a"), WalkOutcome::NotReached);
  EXPECT_EQ(walk("a", "zz"), WalkOutcome::NotReached);
}

TEST_F(SupersedesTest, RefoldSelectsTheNewestCandidateThatMakesNoCycle) {
  edge("c1", "s1", "t", "selected", "active", 3);
  edge("c2", "s2", "t", "rejected_conflict", "active", 2);
  edge("back", "t", "s1", "selected", "active", 4);  // newer: c1 would close a cycle with it
  SupersedesFold fold;
  {
    ConnectionGuard c = db_->writer();
    fold = refold_supersedes_target(*c, "t");
  }
  ASSERT_TRUE(fold.selected_candidate.has_value());
  EXPECT_EQ(*fold.selected_candidate, (SupersedesCandidate{"c2", "s2"}));
  EXPECT_EQ(fold.rejected_candidates, (std::vector<SupersedesCandidate>{{"c1", "s1"}}));
  EXPECT_EQ(selection("c1"), "rejected_conflict");
  EXPECT_EQ(selection("c2"), "selected");
  EXPECT_EQ(selection("back"), "selected");

  // Neither can be selected once the target also supersedes s2, later.
  edge("back2", "t", "s2", "rejected_conflict", "active", 5);
  {
    ConnectionGuard c = db_->writer();
    fold = refold_supersedes_target(*c, "t");
  }
  EXPECT_FALSE(fold.selected_candidate.has_value());
  EXPECT_EQ(fold.rejected_candidates.size(), 2u);
  EXPECT_EQ(selection("c2"), "rejected_conflict");
  EXPECT_EQ(selection("back2"), "selected");
}

// The selection is decided for the whole chain from its candidates alone,
// the newest first: whatever was selected before, and from whichever record
// the refold starts, an older link that contradicts a newer one loses.
TEST_F(SupersedesTest, RefoldDecidesTheWholeChainNewestFirst) {
  // A cycle of three links, each made (and selected) on another database,
  // and a later successor of a.
  edge("ab", "a", "b", "selected", "active", 1);
  edge("bc", "b", "c", "selected", "active", 3);
  edge("ca", "c", "a", "selected", "active", 2);
  edge("da", "d", "a", "rejected_conflict", "active", 4);
  edge("other", "x", "y", "rejected_conflict", "active", 9);  // another chain
  for (const char* start : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(start);
    ConnectionGuard c = db_->writer();
    refold_supersedes_target(*c, start);
    // da, then bc; ca is a second successor of a; ab closes no cycle
    // without ca: d -> a -> b -> c.
    EXPECT_EQ(selections(*c), "ab selected\nbc selected\nca rejected_conflict\nda selected\n"
                              "other rejected_conflict\n");
  }
  // Unlinked, the newest gives back what it took: ca holds, and ab would
  // now close the cycle a -> b -> c -> a.
  ConnectionGuard c = db_->writer();
  c->execute("UPDATE record_links SET selection_state = 'retracted' WHERE link_id = 'da'");
  refold_supersedes_target(*c, "b");
  EXPECT_EQ(selections(*c), "ab rejected_conflict\nbc selected\nca selected\nda retracted\n"
                            "other rejected_conflict\n");
  // The whole database folds the same, the other chain included.
  EXPECT_EQ(refold_all_supersedes(*c), 1);
  EXPECT_EQ(selections(*c), "ab rejected_conflict\nbc selected\nca selected\nda retracted\n"
                            "other selected\n");
}

TEST_F(SupersedesTest, RefoldOrderTiesAndUntouchedRows) {
  edge("la", "s1", "t", "rejected_conflict", "active", 5);
  edge("lb", "s2", "t", "rejected_conflict", "active", 5);  // equal clock, larger id first
  edge("lr", "s3", "t", "retracted", "active", 9);          // newest, never selected again
  edge("lk", "s4", "t", "selected", "broken_source_forgotten", 9);  // not a candidate
  SupersedesFold fold;
  {
    ConnectionGuard c = db_->writer();
    fold = refold_supersedes_target(*c, "t");
  }
  EXPECT_EQ(*fold.selected_candidate, (SupersedesCandidate{"lb", "s2"}));
  EXPECT_EQ(fold.rejected_candidates, (std::vector<SupersedesCandidate>{{"la", "s1"}}));
  EXPECT_EQ(selection("lr"), "retracted");
  EXPECT_EQ(selection("lk"), "selected");

  ConnectionGuard c = db_->writer();
  fold = refold_supersedes_target(*c, "nobody");
  EXPECT_FALSE(fold.selected_candidate.has_value());
  EXPECT_TRUE(fold.rejected_candidates.empty());
}

// A database whose chains a build before the chain-wide fold folded in
// arrival order (both links of a cycle selected, as two replicas that each
// applied the other's link found them) is refolded once, at the open.
TEST(SupersedesOpenTest, AnOpenRefoldsTheChainsOfAnOlderDatabaseOnce) {
  TempDir dir;
  const std::string path = dir.file("chains.db");
  auto rows = [](VexlorDB& db) {
    ConnectionGuard c = db.writer();
    return selections(*c);
  };
  {
    auto db = VexlorDB::open(path, 8);
    db->write([](Connection& c) {
      c.exec(
          "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
          "selection_state, created_at, hlc, origin_actor) VALUES "
          "('l1', 'a', 'b', 'supersedes', 'active', 'selected', 0, x'01', 'x'), "
          "('l2', 'b', 'a', 'supersedes', 'active', 'selected', 0, x'02', 'x'), "
          "('l3', 'c', 'd', 'supersedes', 'broken_source_forgotten', 'selected', 0, x'03', 'x')");
      c.exec("DELETE FROM meta WHERE key = 'supersedes_chains_folded'");
    });
  }
  {
    auto db = VexlorDB::open(path, 8);
    EXPECT_EQ(rows(*db), "l1 rejected_conflict\nl2 selected\nl3 rejected_conflict\n");
    // Once: a fold left as it is stays so at the next open.
    db->write([](Connection& c) {
      c.exec("UPDATE record_links SET selection_state = 'selected' WHERE link_id = 'l1'");
    });
  }
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(rows(*db), "l1 selected\nl2 selected\nl3 rejected_conflict\n");
}

}  // namespace
}  // namespace vexlordb::memories
