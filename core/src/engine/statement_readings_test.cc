#include "engine/statement_readings.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/test_util.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/schema_test_support.h"

namespace vexlordb::readings {
namespace {

using statements::Subject;
using statements::SubjectKind;
using testing::query_int;
using Rows = std::vector<std::vector<std::string>>;

// A memory row as another writer (an earlier build, a host's SQL) inserts it.
void insert_memory(VexlorDB& db, const std::string& rid, const std::string& text,
                   double created_at, const std::string& ns = "default") {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace) "
        "VALUES (?1, ?2, ?3, ?3, ?3, ?4)",
        rid, encrypt_text(db.encryption(), text), created_at, ns);
  });
}

void exec(VexlorDB& db, const std::string& sql) {
  db.write([&](Connection& c) { c.exec(sql); });
}

Rows rows(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.reader();
  return schema::testing::rows(*c, sql);
}

statements::Reading reading(const Subject& subject, std::string_view attribute,
                            std::string_view value, bool negated = false) {
  statements::Reading r;
  r.subject = subject;
  r.attribute = attribute;
  r.value.type = statements::ValueType::kName;
  r.value.key = value;
  r.negated = negated;
  return r;
}

Subject speaker() { return {}; }
Subject relative(std::string role, std::string name = "") {
  return {SubjectKind::kRelation, std::move(role), std::move(name), ""};
}

size_t write(VexlorDB& db, const std::string& rid, std::vector<statements::Reading> read,
             std::optional<std::string> if_stored_text = std::nullopt) {
  return db.write([&](Connection& c) {
    return write_readings_in_tx(c, db.encryption(), rid,
                                statements::TextReading{std::move(read), true}, if_stored_text);
  });
}

int64_t queued(VexlorDB& db, const std::string& rid) {
  return query_int(db, str_cat("SELECT COUNT(*) FROM statement_reading_queue q JOIN memories m "
                               "ON m.rowid = q.memory_rowid WHERE m.rid = '", rid, "'"));
}

int64_t stored(VexlorDB& db, const std::string& rid) {
  return query_int(db, str_cat("SELECT COUNT(*) FROM statement_readings WHERE memory_rid = '",
                               rid, "'"));
}

std::vector<std::string> rids_of(const std::vector<StoredReading>& found) {
  std::vector<std::string> out;
  for (const StoredReading& r : found) out.push_back(r.memory_rid);
  return out;
}

// Whatever writes the file, a memory's readings are those of its current
// text or it waits on the queue: the triggers queue a memory inserted,
// given another text or made live again, and drop the readings of one
// tombstoned or deleted; a write of readings takes it off the queue.
TEST(StatementReadingsTest, TriggersKeepReadingsOfTheCurrentTextOrQueueTheMemory) {
  auto db = VexlorDB::open(":memory:", 8);
  insert_memory(*db, "m1", "I live in Bristol.", 100);
  EXPECT_EQ(queued(*db, "m1"), 1);

  EXPECT_EQ(write(*db, "m1", {reading(speaker(), "home", "bristol"),
                              reading(relative("sister"), "home", "rome", true)}),
            2u);
  EXPECT_EQ(queued(*db, "m1"), 0);
  EXPECT_EQ(rows(*db, "SELECT position, subject_key, attribute, value_key, negated, created_at "
                      "FROM statement_readings ORDER BY position"),
            (Rows{{"0", "", "home", "bristol", "0", "100.0"},
                  {"1", "role:sister", "home", "rome", "1", "100.0"}}));

  // A reading made of another text than the stored one is dropped.
  EXPECT_EQ(write(*db, "m1", {reading(speaker(), "home", "bath")}, "I live in Bath."), 0u);
  EXPECT_EQ(stored(*db, "m1"), 2);

  exec(*db, "UPDATE memories SET created_at = 150 WHERE rid = 'm1'");
  EXPECT_EQ(rows(*db, "SELECT DISTINCT created_at FROM statement_readings"), (Rows{{"150.0"}}));

  exec(*db, "UPDATE memories SET text = 'I live in Bath.' WHERE rid = 'm1'");
  EXPECT_EQ(stored(*db, "m1"), 0);
  EXPECT_EQ(queued(*db, "m1"), 1);
  EXPECT_EQ(write(*db, "m1", {reading(speaker(), "home", "bath")}, "I live in Bath."), 1u);

  exec(*db, "UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'm1'");
  EXPECT_EQ(stored(*db, "m1"), 0);
  EXPECT_EQ(write(*db, "m1", {reading(speaker(), "home", "bath")}), 0u);
  exec(*db, "UPDATE memories SET consolidation_status = 'active' WHERE rid = 'm1'");
  EXPECT_EQ(queued(*db, "m1"), 1);

  EXPECT_EQ(write(*db, "m1", {reading(speaker(), "home", "bath")}), 1u);
  exec(*db, "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = 'm1'");
  EXPECT_EQ(stored(*db, "m1"), 1) << "a consolidated memory keeps its readings";
  exec(*db, "DELETE FROM memories WHERE rid = 'm1'");
  EXPECT_EQ(stored(*db, "m1"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM statement_reading_queue"), 0);
  EXPECT_EQ(write(*db, "gone", {reading(speaker(), "home", "bath")}), 0u);
}

// One memory stores at most kMaxReadingsPerMemory readings, the first ones.
TEST(StatementReadingsTest, ManyStatementsAreBounded) {
  auto db = VexlorDB::open(":memory:", 8);
  insert_memory(*db, "m1", "a long list", 1);
  std::vector<statements::Reading> many;
  for (size_t i = 0; i < kMaxReadingsPerMemory + 5; ++i) {
    many.push_back(reading(speaker(), "language", str_cat("l", i)));
  }
  EXPECT_EQ(write(*db, "m1", many), kMaxReadingsPerMemory);
  EXPECT_EQ(rows(*db, "SELECT MAX(position), MAX(value_key = 'l0') FROM statement_readings"),
            (Rows{{std::to_string(kMaxReadingsPerMemory - 1), "1"}}));
}

// The readings of one fact: active memories only, the namespace asked for,
// newest first (equal times: the larger rid first); a role asked without a
// name finds that role with any name, and nothing else.
TEST(StatementReadingsTest, ReadingsOfAFactNewestFirst) {
  auto db = VexlorDB::open(":memory:", 8);
  struct Fixture {
    std::string rid;
    double created_at;
    std::string ns;
    Subject subject;
  };
  const std::vector<Fixture> fixture = {
      {"a-old", 100, "default", speaker()},
      {"b-new", 200, "default", speaker()},
      {"c-tied", 200, "default", speaker()},
      {"d-other-ns", 300, "work", speaker()},
      {"e-forgotten", 400, "default", speaker()},
      {"f-son", 110, "default", relative("son")},
      {"g-son-ilan", 120, "default", relative("son", "ilan")},
      {"h-sonny", 130, "default", relative("sonny")},
      {"i-son-of-mei", 140, "default", {SubjectKind::kRelation, "son", "", "mei"}},
  };
  for (const Fixture& f : fixture) {
    insert_memory(*db, f.rid, f.rid, f.created_at, f.ns);
    write(*db, f.rid, {reading(f.subject, "home", f.rid), reading(f.subject, "job", "x")});
  }
  exec(*db, "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = 'e-forgotten'");

  struct Case {
    std::string name;
    FactQuery query;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"every namespace", {speaker(), "home", std::nullopt, 64},
       {"d-other-ns", "c-tied", "b-new", "a-old"}},
      {"one namespace", {speaker(), "home", "default", 64}, {"c-tied", "b-new", "a-old"}},
      {"bounded", {speaker(), "home", "default", 2}, {"c-tied", "b-new"}},
      {"another attribute", {speaker(), "age", std::nullopt, 64}, {}},
      {"a role with any name", {relative("son"), "home", std::nullopt, 64},
       {"g-son-ilan", "f-son"}},
      {"a role with a name", {relative("son", "ilan"), "home", std::nullopt, 64},
       {"g-son-ilan"}},
      {"another's role", {{SubjectKind::kRelation, "son", "", "mei"}, "home", std::nullopt, 64},
       {"i-son-of-mei"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionGuard conn = db->reader();
    EXPECT_EQ(rids_of(readings_of_fact(*conn, db->encryption(), c.query)), c.found);
  }
}

// On an encrypted database the keys are stored keyed: the table holds
// nothing of the text, and the same lookups find the same readings.
TEST(StatementReadingsTest, KeysAreStoredKeyedOnAnEncryptedDatabase) {
  TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 9));
  insert_memory(*db, "m1", "My son lives in Haifa.", 100);
  write(*db, "m1", {reading(relative("son"), "home", "haifa")});
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM statement_readings WHERE subject_key LIKE "
                           "'%son%' OR attribute = 'home' OR value_key = 'haifa'"),
            0);
  ConnectionGuard conn = db->reader();
  const std::vector<StoredReading> found =
      readings_of_fact(*conn, db->encryption(), {relative("son"), "home", std::nullopt, 64});
  ASSERT_EQ(rids_of(found), std::vector<std::string>{"m1"});
  EXPECT_EQ(found[0].value_key, stored_form(db->encryption(), "haifa"));
}

// The background pass reads what waits: queued memories (not those whose
// extraction entry is pending: it reads them) and the backlog of memories
// stored before the table existed, a bounded slice at a time; a tombstoned
// or damaged memory leaves the queue with no readings.
TEST(StatementReadingsTest, WaitingMemoriesAreReadInBoundedSlices) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    // A file as an earlier build leaves it: memories, and no readings.
    auto db = VexlorDB::open(path, 8);
    for (const char* trigger : {"inserted", "text", "tombstoned", "live_again", "created",
                                "deleted"}) {
      exec(*db, str_cat("DROP TRIGGER statement_reading_", trigger));
    }
    exec(*db, "DROP TABLE statement_readings; DROP TABLE statement_reading_queue; "
              "DROP TABLE statement_reading_backlog");
    for (int i = 0; i < 5; ++i) {
      insert_memory(*db, str_cat("old", i), "I live in Bath.", 10 + i);
    }
    db->close();
  }
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(rows(*db, "SELECT next_rowid, end_rowid FROM statement_reading_backlog"),
            (Rows{{"1", "5"}}));
  insert_memory(*db, "new", "I live in Bath.", 20);
  insert_memory(*db, "pending", "I live in Bath.", 21);
  db->write([&](Connection& c) {
    return db->log_op_pending_in_tx(c, "materialize_record_post", "pending",
                                    {{"rid", "pending"}, {"text", "I live in Bath."}});
  });
  insert_memory(*db, "forgotten", "I live in Bath.", 22);
  exec(*db, "UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'forgotten'");

  // Queued first, then the backlog from its start.
  ReadingPass pass = read_waiting_memories(*db, 3);
  EXPECT_EQ(pass.read, 2u);  // "new" and "old0"; "forgotten" only leaves the queue
  EXPECT_TRUE(pass.more);
  EXPECT_EQ(queued(*db, "new") + queued(*db, "forgotten"), 0);
  EXPECT_EQ(queued(*db, "pending"), 1);
  EXPECT_EQ(rows(*db, "SELECT next_rowid FROM statement_reading_backlog"), (Rows{{"2"}}));
  pass = read_waiting_memories(*db, 3);
  EXPECT_EQ(pass.read, 3u);
  EXPECT_TRUE(pass.more);
  pass = read_waiting_memories(*db, 3);
  EXPECT_EQ(pass.read, 1u);
  EXPECT_FALSE(pass.more);
  EXPECT_EQ(rows(*db, "SELECT next_rowid, end_rowid FROM statement_reading_backlog"),
            (Rows{{"6", "5"}}));
  EXPECT_EQ(read_waiting_memories(*db).read, 0u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(DISTINCT memory_rid) FROM statement_readings "
                           "WHERE attribute = 'home' AND subject_key = '' AND value_key = 'bath'"),
            6);
  EXPECT_EQ(queued(*db, "pending"), 1) << "left to its extraction";
}

}  // namespace
}  // namespace vexlordb::readings
