/*
 * Checks the warnings that open conflicts add to recall results, using rows inserted straight into
 * the conflicts table of in-memory databases. The first test fills one database through a fixture
 * helper and stamps four results in a single call, covering wording, filtering by status, the
 * limit and duplicates. The second builds a new database for each insertion order and compares
 * which memories end up disputed. Both use the overload without flags, so each result is looked
 * up.
 */
#include "recall/conflict_stamps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb::recall {
namespace {

class ConflictStampsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // A conflict row as a detector, a resolution or a peer leaves it.
  void put(const std::string& id, const std::string& priority, const std::string& status,
           const std::string& a, const std::string& b, double detected_at,
           const std::string& type = "preference") {
    // The literal columns are ones the stamping query does not read; only the bound values can
    // change a stamp.
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
          "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'actor', 'why', x'00', 'actor')",
          id, type, priority, status, a, b, detected_at);
    });
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(ConflictStampsTest, OpenConflictsWarnOnceMostUrgentFirst) {
  // r1: four open conflicts (two with the same other memory), one resolved.
  put("c-low", "low", "open", "r1", "o4", 1.0, "minor");
  // Here r1 is memory_b, while its other rows have it as memory_a, so the lookup must match both
  // columns and name the opposite side.
  put("c-crit", "critical", "open", "o1", "r1", 1.0, "identity_fact");
  put("c-high", "high", "open", "r1", "o2", 1.0, "temporal");
  put("c-med", "medium", "open", "r1", "o2", 1.0, "consolidation");
  put("c-done", "critical", "resolved", "r1", "o9", 1.0);
  // This is r2's only conflict, so its result must stay unstamped.
  put("c-gone", "critical", "dismissed", "r2", "o9", 1.0);
  put("c-self", "odd", "open", "r3", "r3", 1.0, "minor");  // ranks like "low"

  std::vector<RecallResult> results(4);
  results[0].rid = "r1";
  results[0].why_retrieved = {"vector"};
  results[0].score = 0.5;
  results[1].rid = "r2";
  results[2].rid = "r3";
  results[2].disputed_with = {"r3"};  // already there: not added twice
  results[3].rid = "r4";
  stamp_open_conflicts(*db_, results);

  const std::string dash = " \u2014 verify before relying";
  // Warnings are appended after the existing "vector" reason. All detection times are equal, so
  // priority alone sets the order, and the limit of three cuts off c-low.
  EXPECT_EQ(results[0].why_retrieved,
            (std::vector<std::string>{
                "vector",
                "\u26A0 unresolved critical conflict (identity_fact) with o1" + dash,
                "\u26A0 unresolved high conflict (temporal) with o2" + dash,
                "\u26A0 unresolved medium conflict (consolidation) with o2" + dash}));
  // Both o2 conflicts warn, but o2 is listed once.
  EXPECT_EQ(results[0].disputed_with, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(results[0].score, 0.5);
  EXPECT_TRUE(results[1].why_retrieved.empty());
  EXPECT_TRUE(results[1].disputed_with.empty());
  EXPECT_EQ(results[2].why_retrieved,
            (std::vector<std::string>{"\u26A0 unresolved odd conflict (minor) with r3" + dash}));
  EXPECT_EQ(results[2].disputed_with, (std::vector<std::string>{"r3"}));
  EXPECT_TRUE(results[3].why_retrieved.empty());

  std::vector<RecallResult> none;
  // With no results there is no flag set, so the call returns before taking a reader.
  stamp_open_conflicts(*db_, none);
}

// Databases holding the same rows stamp the same three, in one order,
// whatever order the rows were stored in: most urgent, then newest
// detection, then conflict id.
TEST(ConflictStampsOrderTest, RowsStoredInAnyOrderStampAlike) {
  struct Row {
    const char* id;
    const char* priority;
    const char* other;
    double detected_at;
  };
  // c-1 leads by priority despite its early detection, then c-2 by time 3.0. c-3 and c-4 tie at
  // 2.0, so the smaller id takes the last place and o4 is left out.
  const std::vector<Row> rows = {
      {"c-5", "low", "o5", 1.0}, {"c-4", "low", "o4", 2.0}, {"c-3", "low", "o3", 2.0},
      {"c-2", "low", "o2", 3.0}, {"c-1", "medium", "o1", 0.5}, {"c-0", "low", "o0", 0.1}};
  auto stamped = [&](bool reversed) {
    std::shared_ptr<VexlorDB> db = VexlorDB::open(":memory:", 8);
    std::vector<Row> order = rows;
    // Forward order stores c-4 before c-3 and reversed order does the opposite, so a tie settled
    // by storage order would differ between the two runs.
    if (reversed) std::reverse(order.begin(), order.end());
    for (const Row& r : order) {
      db->write([&](Connection& c) {
        c.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
            "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
            "(?1, 'temporal', ?2, 'open', 'r', ?3, ?4, 'actor', 'why', x'00', 'actor')",
            r.id, r.priority, r.other, r.detected_at);
      });
    }
    std::vector<RecallResult> results(1);
    results[0].rid = "r";
    stamp_open_conflicts(*db, results);
    return results[0].disputed_with;
  };
  const std::vector<std::string> expected = {"o1", "o2", "o3"};
  EXPECT_EQ(stamped(false), expected);
  EXPECT_EQ(stamped(true), expected);
}

}  // namespace
}  // namespace vexlordb::recall
