/*
 * Checks that recalibration lowers the importance of memories left idle and little used, first as
 * a pure calculation, then against a database. The table test feeds recalibrated_importance
 * hand-computed cases. The fixture plants memories with a chosen age, and its test runs a dry
 * pass, a real pass and a repeat over the same data, so each report can be compared with the one
 * before. After each of the first two passes it reads both the stored row and the scoring cache,
 * which have to agree.
 */
#include "recall/importance_recalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/scoring_cache.h"
#include "recall/pipeline_test_support.h"

namespace vexlordb::recall {
namespace {

using vexlordb::testing::axis;

constexpr double kDayLength = 86400.0;

TEST(RecalibratedImportanceTest, CeilingFollowsStalenessAndUse) {
  const double now = 1e9;
  struct Case {
    double importance;
    int64_t access_count;
    double idle_days;
    double expected;
  };
  const Case cases[] = {
      {0.95, 0, 90, 0.7},                                   // stale, never used: the floor
      {0.95, 0, 400, 0.7},                                  // staleness is capped
      {0.95, 9, 90, 0.5 + 0.5 * (1 - 0.6 / (std::log(10.0) + 1))},  // used: about 0.91
      {0.95, 0, 0, 0.95},                                   // just accessed
      {0.95, 0, -5, 0.95},                                  // accessed "in the future": fresh
      {0.95, -3, 90, 0.7},                                  // a negative count counts as 0
      {0.65, 0, 90, 0.65},                                  // every ceiling is at least 0.7
      {0.5, 0, 90, 0.5},                                    // not above 0.5: kept
  };
  for (const Case& c : cases) {
    // The clock is passed in, so idle time is exact: 90 idle days become now - 7,776,000 seconds.
    // With no use the ceiling is 0.5 + 0.5 * (1 - 0.6 / 1) = 0.7; nine uses raise it to about
    // 0.909.
    EXPECT_NEAR(recalibrated_importance(c.importance, c.access_count, now - c.idle_days * kDayLength, now),
                c.expected, 1e-12)
        << c.importance << " " << c.access_count << " " << c.idle_days;
  }
}

class ImportanceRecalibrationTest : public vexlordb::testing::RecallTest {
 protected:
  std::string stale(double importance, const std::string& status = "active") {
    const std::string rid = add(axis(0), "an old memory", [&](vexlordb::testing::StoredMemory& m) {
      m.importance = importance;
      m.status = status;
    });
    // Backdates the row directly in SQL to 100 idle days with no use, which puts its ceiling at
    // the 0.7 floor.
    db_->write([&](Connection& c) {
      c.execute("UPDATE memories SET last_access = ?1, access_count = 0 WHERE rid = ?2",
                now_secs() - 100 * kDayLength, rid);
    });
    return rid;
  }
  double stored_importance(const std::string& rid) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT importance FROM memories WHERE rid = ?1");
    st.bind(1, rid);
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(st.step());
    return st.column_double(0);
  }
  double cached_importance(const std::string& rid) {
    return db_->scoring_cache().with_read(
        [&](const ScoringMap& rows) { return rows.at(rid).importance; });
  }
};

TEST_F(ImportanceRecalibrationTest, DryRunReportsWhatTheRunChanges) {
  std::vector<std::string> adjustable;
  for (int i = 0; i < 60; ++i) adjustable.push_back(stale(0.9));
  const std::string low = stale(0.6);
  const std::string consolidated = stale(0.9, "consolidated");
  const std::string fresh = add(axis(1), "fresh", [](vexlordb::testing::StoredMemory& m) {
    m.importance = 0.9;
  });

  const ImportanceRecalibrationReport dry = recalibrate_unused_importance(*db_, true);
  EXPECT_TRUE(dry.dry_run);
  EXPECT_EQ(dry.scanned, 62u);  // the 60, the low one and the fresh one
  EXPECT_EQ(dry.adjusted, 60u);
  // The sample stops at 50 rids while adjusted still counts all 60.
  EXPECT_EQ(dry.sample_rids.size(), 50u);
  // Each of the 60 drops from 0.9 to 0.7, so the drift sums to 12.
  EXPECT_NEAR(dry.total_drift, 60 * 0.2, 1e-9);
  EXPECT_DOUBLE_EQ(stored_importance(adjustable[0]), 0.9);
  EXPECT_DOUBLE_EQ(cached_importance(adjustable[0]), 0.9);

  const ImportanceRecalibrationReport real = recalibrate_unused_importance(*db_, false);
  EXPECT_FALSE(real.dry_run);
  EXPECT_EQ(real.scanned, dry.scanned);
  EXPECT_EQ(real.adjusted, dry.adjusted);
  // Equal samples also require both runs to pick the rids in the same order.
  EXPECT_EQ(real.sample_rids, dry.sample_rids);
  EXPECT_NEAR(real.total_drift, dry.total_drift, 1e-9);
  for (const std::string& rid : adjustable) {
    EXPECT_NEAR(stored_importance(rid), 0.7, 1e-12);
    EXPECT_NEAR(cached_importance(rid), 0.7, 1e-12);  // a recall scores the new value at once
  }
  // 0.6 already lies below the 0.7 floor, so this row is scanned but kept.
  EXPECT_DOUBLE_EQ(stored_importance(low), 0.6);
  EXPECT_DOUBLE_EQ(stored_importance(consolidated), 0.9);
  EXPECT_DOUBLE_EQ(stored_importance(fresh), 0.9);

  // A second run changes nothing until time or use moves.
  const ImportanceRecalibrationReport again = recalibrate_unused_importance(*db_, false);
  // The lowered rows now sit at their ceiling of 0.7; they are still scanned, hence 62 again.
  EXPECT_EQ(again.adjusted, 0u);
  EXPECT_EQ(again.to_json(),
            "{\"dry_run\":false,\"scanned\":62,\"adjusted\":0,\"total_drift\":0.0,"
            "\"sample_rids\":[]}");
}

}  // namespace
}  // namespace vexlordb::recall
