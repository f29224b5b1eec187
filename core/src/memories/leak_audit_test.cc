#include "memories/leak_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "base/log.h"
#include "memories/memory.h"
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

// One changed byte in a sealed value damages that record alone: the
// database still opens, the record is left out of the vector index with an
// error naming it, reading it says it is damaged, and the audit lists it.
TEST(DamagedRecordTest, IsLeftOutNamedAndAuditedWhileTheRestWorks) {
  testing::TempDir dir;
  const std::string path = dir.file("sealed.db");
  const std::vector<uint8_t> key(32, 7);
  {
    std::shared_ptr<VexlorDB> db = VexlorDB::open_encrypted(path, 4, key);
    for (const char* rid : {"a", "b", "c", "d"}) {
      store_memory(*db, {.rid = rid, .embedding = testing::seeded_vector(4, rid[0])});
    }
    // Flip one bit in b's embedding and one in d's text; a's and c's stay.
    db->write([](Connection& c) {
      Statement read = c.prepare("SELECT embedding FROM memories WHERE rid = 'b'");
      ASSERT_TRUE(read.step());
      Blob embedding = read.column_blob(0);
      read.reset();
      embedding[20] ^= 1;
      c.execute("UPDATE memories SET embedding = ?1 WHERE rid = 'b'", embedding);
      c.execute("UPDATE memories SET text = CASE WHEN substr(text, 1, 1) = 'A' THEN 'B' ELSE "
                "'A' END || substr(text, 2) WHERE rid = 'd'");
    });
    db->close();
  }
  ScopedLogCapture logs;
  std::shared_ptr<VexlorDB> db = VexlorDB::open_encrypted(path, 4, key);
  EXPECT_EQ(db->stats(std::nullopt).vec_index_entries, 3u);
  std::vector<std::string> named;
  for (const LogEvent& e : logs.with_message("a stored embedding is damaged and is left out")) {
    EXPECT_EQ(e.level, LogLevel::Error);
    named.push_back(*e.field("rid"));
  }
  EXPECT_THAT(named, ElementsAre("b"));

  EXPECT_EQ(memories::get(*db, "a")->text, "a stored memory");
  EXPECT_EQ(testing::error_text([&] { memories::get(*db, "d"); }),
            "encryption error: record d is damaged: its stored text cannot be opened");
  const memories::LeakAudit audit = memories::audit_leak_candidates(*db, 100);
  EXPECT_EQ(audit.damaged_count, 2);
  EXPECT_THAT(audit.damaged_rids, ElementsAre("b", "d"));
  EXPECT_THAT(memories::audit_leak_candidates(*db, 1).damaged_rids, ElementsAre("b"));
  db->close();
}

// On every database the audit lists a memory whose text is not UTF-8 or
// whose metadata is not JSON, and a row of the link, graph and learned
// tables holding a value of another class than its column declares (or a
// text that is not UTF-8), each by its id (shown, when it is not UTF-8,
// with U+FFFD for what is ill-formed) and the first such column.
TEST_F(LeakAuditTest, ListsDamageOfEveryKindOnAPlainDatabase) {
  for (const char* rid : {"a", "b", "c", "d"}) store(rid, 3000);
  db_->write([](Connection& c) {
    c.exec(
        "UPDATE memories SET text = CAST(x'C1' AS TEXT) WHERE rid = 'b';"
        "UPDATE memories SET metadata = '{nope' WHERE rid = 'c';"
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
        "origin_actor) VALUES ('l1', 'a', 'd', CAST('supports' AS BLOB), 1, x'00', 'me');"
        "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('a', CAST(x'C1' AS TEXT));"
        "INSERT INTO entities (name, first_seen, last_seen) VALUES ('Alice', 'then', 1);"
        "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES "
        "('c1', 'Alice', 'Bob', 'knows', 'heavy', 1);"
        "UPDATE personality_traits SET sample_count = 1.5 WHERE trait_name = 'warmth';"
        "INSERT INTO substitution_categories (id, name, created_at, updated_at, hlc, "
        "origin_actor) VALUES ('k1', 'colours', 1, 1, 'not a blob', 'me')");
  });
  const memories::LeakAudit audit = memories::audit_leak_candidates(*db_, 100);
  EXPECT_EQ(audit.damaged_count, 2);
  EXPECT_THAT(audit.damaged_rids, ElementsAre("b", "c"));
  EXPECT_THAT(audit.damaged_values,
              ElementsAre(memories::DamagedValue{"record_links", "l1", "link_type"},
                          memories::DamagedValue{"memory_entities", "a/\xef\xbf\xbd",
                                                 "entity_name"},
                          memories::DamagedValue{"entities", "Alice", "first_seen"},
                          memories::DamagedValue{"claims", "c1", "weight"},
                          memories::DamagedValue{"personality_traits", "warmth", "sample_count"},
                          memories::DamagedValue{"substitution_categories", "k1", "hlc"}));
  EXPECT_EQ(audit.damaged_value_count, 6);
}

}  // namespace
}  // namespace vexlordb
