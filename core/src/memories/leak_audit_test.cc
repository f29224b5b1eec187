#include "memories/leak_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::store_memory;

constexpr double kFloor = 2000.0;

class LeakAuditTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 4); }

  void store(const std::string& rid, double created_at, const std::string& status = "active",
             const std::string& tier = "hot") {
    store_memory(*db_, {.rid = rid, .status = status, .tier = tier, .created_at = created_at});
  }
  // An entry naming `rid`; its time is now, after every memory here.
  void log(const std::string& type, const std::optional<std::string>& rid) {
    db_->log_op(type, rid, nlohmann::json::object());
  }
  // The oldest entry, which sets the window floor.
  void log_oldest_at(double timestamp) {
    const std::string op = db_->log_op("note", std::nullopt, nlohmann::json::object());
    db_->write([&](Connection& c) {
      c.execute("UPDATE oplog SET timestamp = ?1 WHERE op_id = ?2", timestamp, op);
    });
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(LeakAuditTest, AnEmptyLogJudgesNothing) {
  store("a", 3000);
  store("b", 0);
  const memories::LeakAudit audit = memories::audit_leak_candidates(*db_, 100);
  EXPECT_EQ(audit.window_floor, std::nullopt);
  EXPECT_EQ(audit.candidate_count, 0);
  EXPECT_THAT(audit.candidate_rids, IsEmpty());
}

TEST_F(LeakAuditTest, FlagsRecordsInTheWindowWithoutProvenance) {
  log_oldest_at(kFloor);
  store("before_window", kFloor - 1);
  store("at_floor", kFloor);
  store("only_linked", 3000);
  log("link", "only_linked");
  struct Named {
    const char* rid;
    const char* type;
  };
  double created = 3100;
  for (const Named& n : {Named{"recorded", "record"}, Named{"with_rid", "record_with_rid"},
                         Named{"consolidation", "consolidate"}, Named{"corrected", "correct"}}) {
    store(n.rid, created);
    created += 100;
    log(n.type, n.rid);
  }
  store("replicated", 3600);
  db_->write([&](Connection& c) {
    c.execute(
        "INSERT INTO replication_apply_log (rid, op_type, source_actor, applied_at) VALUES "
        "('replicated', 'record', 'peer', 0)");
  });
  // Status and tier do not matter.
  store("forgotten_cold", 3700, "tombstoned", "cold");

  memories::LeakAudit audit = memories::audit_leak_candidates(*db_, 100);
  EXPECT_EQ(audit.window_floor, kFloor);
  EXPECT_EQ(audit.candidate_count, 3);
  EXPECT_THAT(audit.candidate_rids, ElementsAre("forgotten_cold", "only_linked", "at_floor"));

  audit = memories::audit_leak_candidates(*db_, 2);
  EXPECT_EQ(audit.candidate_count, 3);
  EXPECT_THAT(audit.candidate_rids, ElementsAre("forgotten_cold", "only_linked"));

  audit = memories::audit_leak_candidates(*db_, 0);
  EXPECT_EQ(audit.candidate_count, 3);
  EXPECT_THAT(audit.candidate_rids, IsEmpty());

  audit = memories::audit_leak_candidates(*db_, UINT64_MAX);
  EXPECT_EQ(audit.candidate_rids.size(), 3u);
}

TEST_F(LeakAuditTest, AnUnreadableFloorGivesTheEmptyResult) {
  log_oldest_at(kFloor);
  store("a", 3000);
  db_->write([&](Connection& c) {
    c.execute("UPDATE oplog SET timestamp = 'not a time'");
  });
  const memories::LeakAudit audit = memories::audit_leak_candidates(*db_, 100);
  EXPECT_EQ(audit.window_floor, std::nullopt);
  EXPECT_EQ(audit.candidate_count, 0);
  EXPECT_THAT(audit.candidate_rids, IsEmpty());
}

}  // namespace
}  // namespace vexlordb
