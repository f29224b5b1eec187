/*
 * Checks importance calibration both through real `record` calls and directly on the statistics
 * table. Writes of importance 1.0 build up a saturated namespace, after which the tests read what
 * a further request would be given. Rows inserted by hand reach thresholds that ordinary writes
 * would not hit exactly.
 */
#include "memories/importance.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/engine_test_support.h"
#include "memories/memory.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::query_int;
using testing::record_input;

using ImportanceTest = testing::WriteTest;

// Records `n` writes requesting `importance` in `ns`; the stored importance
// of the last one.
double write_n(VexlorDB& db, const std::string& ns, double importance, int n) {
  // `n` must be at least 1, since the last rid is looked up and dereferenced. The stored value
  // reflects the statistics as they stood before that last write.
  std::string rid;
  for (int i = 0; i < n; ++i) {
    RecordInput in = record_input("w", 8, i);
    in.namespace_ = ns;
    in.importance = importance;
    rid = record(db, in);
  }
  return get_untracked(db, rid)->importance;
}

TEST_F(ImportanceTest, ANewNamespaceIsNotCalibratedForItsFirstEightWrites) {
  EXPECT_EQ(write_n(*db_, "fresh", 1.0, 1), 1.0);
  EXPECT_EQ(query_int(*db_, "SELECT count FROM namespace_importance_stats WHERE namespace = "
                            "'fresh'"),
            1);
  EXPECT_EQ(calibrated_importance(*db_, "fresh", 1.0), 1.0);
  EXPECT_EQ(write_n(*db_, "fresh", 1.0, 7), 1.0);  // the eighth write: still 7 folded before it
  // Eight writes are now folded with an average of 1.0, so saturation is 1 and the ceiling is 1.0
  // - 0.25 = 0.75.
  EXPECT_EQ(calibrated_importance(*db_, "fresh", 1.0), 0.75);
}

TEST_F(ImportanceTest, SaturatedNamespaceDeflatesHighMarksOnly) {
  write_n(*db_, "hot", 1.0, 8);
  struct Case {
    double requested, stored;
  };
  // At full saturation the band above 0.7 shrinks to a sixth: 1.6 gives 0.7 + 0.9 / 6 = 0.85, and
  // 40.0 would give 7.25 but is clamped to 1.0. Requests at or below 0.7 return before any clamp,
  // which is why -3.0 comes back unchanged.
  for (const Case& c : std::vector<Case>{{1.0, 0.75}, {0.85, 0.725}, {0.7, 0.7}, {0.3, 0.3},
                                         {-3.0, -3.0}, {1.6, 0.85}, {40.0, 1.0}}) {
    EXPECT_NEAR(calibrated_importance(*db_, "hot", c.requested), c.stored, 1e-12) << c.requested;
  }
  // The statistics follow the raw values: after the writes above they are
  // unchanged by the calibration, and the stored importance is deflated.
  EXPECT_EQ(write_n(*db_, "hot", 1.0, 1), 0.75);
}

TEST_F(ImportanceTest, StatisticsRuleAndThresholds) {
  {
    WriteScope scope = db_->begin_write();
    advance_importance_stats_in_tx(scope.conn(), "", 0.4);
    advance_importance_stats_in_tx(scope.conn(), "  ", 1.0);
    scope.commit();
  }
  // Blank namespaces share "default"; ewma = 0.85 * 0.4 + 0.15 * 1.0.
  EXPECT_EQ(query_int(*db_, "SELECT count FROM namespace_importance_stats WHERE namespace = "
                            "'default'"),
            2);
  {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT ewma FROM namespace_importance_stats");
    ASSERT_TRUE(st.step());
    EXPECT_DOUBLE_EQ(st.column_double(0), 0.85 * 0.4 + 0.15 * 1.0);
  }
  // An average of exactly 0.8 is not saturated; a row whose count is 0
  // restarts at the next value.
  db_->writer()->exec(
      "INSERT INTO namespace_importance_stats VALUES ('edge', 0.8, 100, 0), ('zero', 0.99, 0, "
      "0)");
  // A count of 100 rules out the history threshold, so only the average decides here. For "zero"
  // it is the reverse: 0.99 is saturated, but a count of 0 is too little history.
  EXPECT_EQ(calibrated_importance(*db_, "edge", 1.0), 1.0);
  EXPECT_EQ(calibrated_importance(*db_, "zero", 1.0), 1.0);
  {
    WriteScope scope = db_->begin_write();
    advance_importance_stats_in_tx(scope.conn(), "zero", 0.2);
    scope.commit();
  }
  // Blending with the old average would have given 0.8715 instead of 0.2.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM namespace_importance_stats WHERE namespace = "
                            "'zero' AND ewma = 0.2 AND count = 1"),
            1);
}

TEST_F(ImportanceTest, DeflationIsAuditedAndRefusedWritesFoldNothing) {
  write_n(*db_, "audited", 1.0, 8);
  {
    ScopedLogCapture logs;
    // 0.7 is the floor itself, so it is returned unchanged and no audit event is logged.
    calibrated_importance(*db_, "audited", 0.7);
    EXPECT_TRUE(logs.with_message("deflated saturated importance").empty());
    calibrated_importance(*db_, "audited", 0.9);
    auto events = logs.with_message("deflated saturated importance");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vexlordb::audit::importance");
    EXPECT_EQ(*events[0].field("count"), "8");
  }
  // The raised pending count makes the next `record` throw. The count staying at 8 shows that
  // neither the refused write nor the two calibration reads moved the statistics.
  db_->note_pending_committed(10000);
  RecordInput refused = record_input("refused");
  refused.namespace_ = "audited";
  EXPECT_THROW(record(*db_, refused), VexlorDbError);
  EXPECT_EQ(query_int(*db_, "SELECT count FROM namespace_importance_stats WHERE namespace = "
                            "'audited'"),
            8);
}

}  // namespace
}  // namespace vexlordb::memories
