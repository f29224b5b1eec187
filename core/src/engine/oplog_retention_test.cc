#include "engine/oplog_retention.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/hlc.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb::oplog_retention {
namespace {

using testing::query_int;

class OplogRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  std::string reinforce(const std::string& rid) {
    return db_->log_op("reinforce", rid, {{"rid", rid}, {"local_only", true}});
  }
  // A reinforcement as a peer's would arrive: its own (older) clock value.
  std::string received_reinforce(const std::string& op_id, const std::string& rid,
                                 uint64_t wall_ms) {
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
          "origin_actor) VALUES (?1, 'reinforce', 0, ?2, '{}', 'peer', ?3, 'peer')",
          op_id, rid, std::span<const uint8_t>(Hlc{wall_ms, 0, 9}.to_bytes()));
    });
    return op_id;
  }
  // Entries that leave the ones before them out of the newest kLagRows.
  void pad(int64_t n = kLagRows + 8) {
    for (int64_t i = 0; i < n; ++i) db_->log_op("note", std::nullopt, {{"i", i}});
  }
  SweepPass pass() {
    return db_->write([&](Connection& c) { return remove_superseded_reinforcements(c); });
  }
  std::set<std::string> held() {
    std::set<std::string> ids;
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT op_id FROM oplog WHERE op_type = 'reinforce'");
    while (st.step()) ids.insert(st.column_text(0));
    return ids;
  }
  int64_t operations() { return db_->stats(std::nullopt).operations; }

  std::shared_ptr<VexlorDB> db_;
};

// Only a reinforcement that a later one of the same memory (later in the
// log and by clock) stands for goes; the log's newest row, its largest
// clock value and the count of entries logged stay.
TEST_F(OplogRetentionTest, RemovesOnlyWhatANewerReinforcementStandsFor) {
  const std::string a1 = reinforce("m-a");
  const std::string b1 = reinforce("m-b");
  const std::string a2 = reinforce("m-a");
  const std::string a3 = reinforce("m-a");
  // A peer's, received after a local one with an older clock: neither is
  // both later in the log and later by clock than the other.
  const std::string c_local = reinforce("m-c");
  const std::string c_peer = received_reinforce("zz-peer", "m-c", 5);
  const std::string pending = db_->write([&](Connection& c) {  // never removed
    return db_->log_op_pending_in_tx(c, "reinforce", std::string("m-b"), {{"rid", "m-b"}});
  });
  const std::string b2 = reinforce("m-b");
  pad();
  const int64_t before = operations();
  const int64_t newest_rowid = query_int(*db_, "SELECT MAX(rowid) FROM oplog");
  const int64_t newest_hlc_rowid =
      query_int(*db_, "SELECT rowid FROM oplog ORDER BY hlc DESC LIMIT 1");

  const SweepPass p = pass();
  EXPECT_EQ(p.removed, 3u);
  EXPECT_EQ(held(), (std::set<std::string>{a3, b2, c_local, c_peer, pending}));
  EXPECT_EQ(query_int(*db_, "SELECT MAX(rowid) FROM oplog"), newest_rowid);
  EXPECT_EQ(query_int(*db_, "SELECT rowid FROM oplog ORDER BY hlc DESC LIMIT 1"), newest_hlc_rowid);
  EXPECT_EQ(operations(), before);
}

// The windows go round the log: an entry left because nothing stood for it
// yet goes once a later pass finds a newer one, wherever the cursor was.
TEST_F(OplogRetentionTest, LaterPassesComeRoundToWhatBecameSuperseded) {
  const std::string first = reinforce("m-a");
  pad();
  EXPECT_EQ(pass().removed, 0u);
  reinforce("m-a");
  pad();
  pass();
  EXPECT_EQ(held().count(first), 0u);
  // A log shorter than the rows left alone at its end is not touched.
  auto small = VexlorDB::open(":memory:", 8);
  small->log_op("reinforce", std::string("m"), {{"rid", "m"}});
  small->log_op("reinforce", std::string("m"), {{"rid", "m"}});
  const SweepPass none =
      small->write([&](Connection& c) { return remove_superseded_reinforcements(c); });
  EXPECT_EQ(none.removed, 0u);
}

// A position naming a removed entry resumes at or before the entry's place;
// a position that no removed entry can have had finds nothing to resume at.
TEST_F(OplogRetentionTest, ARemovedPositionResumesBeforeItsPlace) {
  pad();
  const std::string gone = reinforce("m-a");
  const int64_t place = query_int(*db_, "SELECT rowid FROM oplog WHERE op_id = '" + gone + "'");
  reinforce("m-a");
  pad();
  pass();
  ASSERT_EQ(held().count(gone), 0u);
  ConnectionGuard c = db_->writer();
  const std::optional<int64_t> resume = resume_before_removed(*c, gone);
  ASSERT_TRUE(resume);
  EXPECT_LT(*resume, place);
  EXPECT_FALSE(resume_before_removed(*c, "~never-logged"));
  EXPECT_EQ(removed_entry_count(*c), 1);
  // A received reinforcement a held one stands for is recognised as such.
  const std::vector<uint8_t> old_clock = [] {
    const auto b = Hlc{1, 0, 1}.to_bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }();
  EXPECT_TRUE(held_reinforcement_stands_for(*c, "reinforce", std::string("m-a"), old_clock));
  EXPECT_FALSE(held_reinforcement_stands_for(*c, "reinforce", std::string("m-b"), old_clock));
  EXPECT_FALSE(held_reinforcement_stands_for(*c, "note", std::string("m-a"), old_clock));
}

}  // namespace
}  // namespace vexlordb::oplog_retention
