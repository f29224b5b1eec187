/*
 * Tests the delivery moves against every stored status, and pruning against backlogs of known
 * size, age and urgency. The fixtures store triggers through persist_trigger and then force status
 * or expiry with SQL, so a test can start from states that would otherwise take several moves or
 * real waiting. Results are read back from trigger_log and oplog as well as from the return
 * values, because a refused move must leave both unchanged.
 */
#include "cognition/trigger_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"

#include "base/time.h"
#include "cognition/trigger_log.h"
#include "cognition/trigger_test_support.h"
#include "engine/engine_test_support.h"

namespace vexlordb::cognition {
namespace {

using testing::exec;
using testing::make_trigger;
using testing::query_int;

class TriggerDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // A stored trigger put straight into `status`.
  std::string trigger_in(const std::string& status) {
    // The running number gives each trigger a source of its own and so a key of its own. A
    // repeated key could be held back while an earlier trigger is pending or delivered, and there
    // would be no id to dereference.
    const std::string id = *persist_trigger(*db_, make_trigger("t", {std::to_string(++n_)}),
                                            now_secs());
    // Writes the status alone and leaves the time columns empty, so a time found later can only
    // come from the move under test.
    exec(*db_, "UPDATE trigger_log SET status = ?1 WHERE trigger_id = ?2", status, id);
    return id;
  }
  std::string status_of(const std::string& id) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT status FROM trigger_log WHERE trigger_id = ?1");
    st.bind(1, id);
    return st.step() ? st.column_text(0) : "(none)";
  }

  std::shared_ptr<VexlorDB> db_;
  int n_ = 0;
};

// Tries 4 moves from 6 statuses, 24 pairs in all, of which 1 + 1 + 2 + 3 = 7 are allowed. The
// table states the expected rules separately from the SQL guards, so a change to a guard must be
// repeated here.
TEST_F(TriggerDeliveryTest, EachMoveFromEachStatus) {
  using Op = bool (*)(VexlorDB&, std::string_view);
  struct Move {
    const char* name;
    Op op;
    const char* to;
    const char* column;
    const char* entry;
    const char* time_key;
    std::vector<std::string> from;
  };
  const Move moves[] = {
      {"deliver", deliver_trigger, "delivered", "delivered_at", "trigger_deliver",
       "delivered_at", {"pending"}},
      {"acknowledge", acknowledge_trigger, "acknowledged", "acknowledged_at", "trigger_ack",
       "acknowledged_at", {"delivered"}},
      {"act", act_on_trigger, "acted", "acted_at", "trigger_act", "acted_at",
       {"delivered", "acknowledged"}},
      {"dismiss", dismiss_trigger, "dismissed", "acted_at", "trigger_dismiss", "dismissed_at",
       {"pending", "delivered", "acknowledged"}},
  };
  const char* statuses[] = {"pending", "delivered", "acknowledged", "acted", "dismissed",
                            "expired"};
  for (const Move& m : moves) {
    for (const char* from : statuses) {
      const std::string id = trigger_in(from);
      const bool allowed = std::find(m.from.begin(), m.from.end(), from) != m.from.end();
      const int64_t entries_before = query_int(*db_, "SELECT COUNT(*) FROM oplog");
      EXPECT_EQ(m.op(*db_, id), allowed) << m.name << " from " << from;
      EXPECT_EQ(status_of(id), allowed ? m.to : from) << m.name << " from " << from;
      EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), entries_before + (allowed ? 1 : 0));
      // A refused move has been checked in full by now: it returned false, kept its status and
      // added no entry.
      if (!allowed) continue;
      const int64_t stamped = query_int(
          *db_, str_cat("SELECT COUNT(*) FROM trigger_log WHERE ", m.column,
                        " IS NOT NULL AND trigger_id = '", id, "'"));
      EXPECT_EQ(stamped, 1) << m.name;
      // The guard lives until the end of this pass, so the helpers that take a connection
      // themselves have to come before it.
      ConnectionGuard c = db_->writer();
      // The count grew by exactly one, so the row with the highest rowid is this move's entry.
      Statement entry = c->prepare(
          "SELECT op_type, target_rid, payload FROM oplog ORDER BY rowid DESC LIMIT 1");
      ASSERT_TRUE(entry.step());
      EXPECT_EQ(entry.column_text(0), m.entry);
      EXPECT_EQ(entry.column_text(1), id);
      const nlohmann::json payload = nlohmann::json::parse(entry.column_text(2));
      EXPECT_EQ(payload.size(), 2u);
      EXPECT_EQ(payload["trigger_id"], id);
      EXPECT_TRUE(payload[m.time_key].is_number()) << m.name;
    }
    EXPECT_FALSE(m.op(*db_, "no-such-trigger")) << m.name;
  }
}

// The first call leaves the status pending, so the second matches no row and must not log again.
TEST_F(TriggerDeliveryTest, DeliveringTwiceLogsOnce) {
  const std::string id = trigger_in("pending");
  EXPECT_TRUE(deliver_trigger(*db_, id));
  EXPECT_FALSE(deliver_trigger(*db_, id));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_deliver'"), 1);
}

class TriggerPruneTest : public TriggerDeliveryTest {
 protected:
  // `n` pending triggers of urgency u(i), created at base + i; the first
  // `overdue` of them past their expiry.
  void fill(int n, int overdue, double (*u)(int)) {
    // Starts 1000 seconds back and adds one second per row, so created_at follows i without ties
    // and, for the sizes used here, stays in the past.
    const double base = now_secs() - 1000;
    for (int i = 0; i < n; ++i) {
      persist_trigger(*db_, make_trigger("t", {std::to_string(i)}, u(i)), base + i);
    }
    // An expiry one second after the epoch is long past. Ordering by created_at makes the overdue
    // rows exactly 0 to overdue - 1.
    exec(*db_,
         "UPDATE trigger_log SET expires_at = 1 WHERE trigger_id IN (SELECT trigger_id FROM "
         "trigger_log ORDER BY created_at LIMIT ?1)",
         overdue);
  }
  int64_t pending() {
    return query_int(*db_, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
  }
};

TEST_F(TriggerPruneTest, DryRunReportsAndChangesNothing) {
  fill(80, 5, [](int i) { return i / 100.0; });
  const int64_t ops = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  // Of 80 pending, 5 are overdue, which leaves 75; 75 - 64 = 11 are over the cap and 64 would
  // remain.
  EXPECT_EQ(prune_triggers(*db_, true, 64), (TriggerPruneReport{true, 80, 5, 11, 64}));
  EXPECT_EQ(pending(), 80);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), ops);
}

TEST_F(TriggerPruneTest, ExpiresOverdueThenLeastUrgentOldestFirst) {
  // Urgencies: the overdue five are the most urgent; below them, pairs of
  // equal urgency, so the cap must take the older of each pair first.
  fill(80, 5, [](int i) { return i < 5 ? 1.0 : ((i - 5) / 2) / 100.0; });
  const int64_t ops = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  EXPECT_EQ(prune_triggers(*db_, false, 64), (TriggerPruneReport{false, 80, 5, 11, 64}));
  EXPECT_EQ(pending(), 64);
  // Overdue: rows 0..4. Over the cap: the 11 least urgent of rows 5..79,
  // i.e. rows 5..15 (urgencies 0.00 .. 0.05; row 15 is the older of the
  // pair at 0.05, row 16 stays).
  std::vector<std::string> expired;
  {
    // The enclosing block releases this connection before the entries are counted again below.
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT json_extract(source_rids, '$[0]') FROM trigger_log WHERE status = 'expired' "
        "ORDER BY created_at");
    while (st.step()) expired.push_back(st.column_text(0));
  }
  std::vector<std::string> want;
  for (int i = 0; i <= 15; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(expired, want);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), ops);  // pruning is not logged
}

TEST_F(TriggerPruneTest, CapsAndOpenEndedRows) {
  fill(30, 0, [](int) { return 0.5; });
  // 30 triggers are under the cap, so the excess is 0 and nothing changes.
  EXPECT_EQ(prune_triggers(*db_, false, 64), (TriggerPruneReport{false, 30, 0, 0, 30}));
  exec(*db_, "UPDATE trigger_log SET expires_at = NULL");
  // Without an expiry no row is overdue, yet the cap still applies: a cap of 0 expires all 30.
  EXPECT_EQ(prune_triggers(*db_, false, 0), (TriggerPruneReport{false, 30, 0, 30, 0}));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(prune_triggers(*db_, true, 64), (TriggerPruneReport{true, 0, 0, 0, 0}));
}

TEST(TriggerPruneReportTest, JsonForm) {
  EXPECT_EQ(prune_report_json(TriggerPruneReport{true, 80, 5, 11, 64}),
            R"({"dry_run":true,"pending_before":80,"expired_overdue":5,"expired_over_cap":11,)"
            R"("pending_after":64})");
  // The argument is typed as an optional to select the overload that can print null.
  EXPECT_EQ(prune_report_json(std::optional<TriggerPruneReport>()), "null");
}

}  // namespace
}  // namespace vexlordb::cognition
