/*
 * Exercises the conflict store against in-memory databases: kind and priority mapping, filtering
 * and ordering, creation with its oplog entry, duplicate and refused inserts, damaged rows, and
 * sealing on an encrypted database. Tests that need rows in states create_conflict does not
 * produce write them with direct SQL, through the fixture's put or an UPDATE, and then read them
 * with the public functions. Tests of creation look at the table and the oplog as well as at the
 * returned record.
 */
#include "conflicts/conflict_store.h"

#include <gtest/gtest.h>

#include "engine/engine_test_support.h"
#include "engine/oplog_payload.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::error_text;
using testing::query_int;
using testing::store_memory;

class ConflictStoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with an empty database and row
  // counts need no cleanup.
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // A row as a detector, a resolution or a peer leaves it.
  void put(const std::string& id, const std::string& priority, const std::string& status,
           const std::string& a, const std::string& b, double detected_at,
           const std::string& type = "preference",
           const std::optional<std::string>& entity = std::nullopt) {
    // Bypasses create_conflict, so any priority or status can be stored and no oplog entry is
    // made. The reason is stored plain and the clock value is a one-byte filler, which the readers
    // do not look at.
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
          "memory_b, entity, detected_at, detected_by, detection_reason, hlc, origin_actor) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'actor', 'why', x'00', 'actor')",
          id, type, priority, status, a, b, entity, detected_at);
    });
  }
  // Keeps the order of get_conflicts, so comparing the result checks sorting as well as filtering.
  std::vector<std::string> ids(const ConflictFilter& filter, uint64_t limit = 50) {
    std::vector<std::string> out;
    for (const Conflict& c : get_conflicts(*db_, filter, limit)) out.push_back(c.conflict_id);
    return out;
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(ConflictStoreTest, KindsAndDefaultPriorities) {
  // The texts are spelled out again rather than taken from the code under test, so swapping two
  // rows of the kind table or two enum values fails here.
  const std::pair<ConflictType, std::pair<const char*, const char*>> kinds[] = {
      {ConflictType::kIdentityFact, {"identity_fact", "critical"}},
      {ConflictType::kPreference, {"preference", "high"}},
      {ConflictType::kTemporal, {"temporal", "high"}},
      {ConflictType::kConsolidation, {"consolidation", "medium"}},
      {ConflictType::kMinor, {"minor", "low"}},
  };
  for (const auto& [type, texts] : kinds) {
    EXPECT_STREQ(conflict_type_text(type), texts.first);
    EXPECT_STREQ(default_priority(type), texts.second);
  }
}

TEST_F(ConflictStoreTest, GetConflictReadsEveryField) {
  EXPECT_FALSE(get_conflict(*db_, "nope"));
  put("c1", "high", "open", "a", "b", 10.5, "temporal", "alice");
  db_->write([&](Connection& c) {
    // No WHERE is needed: c1 is the only row. Together with put this gives each optional column a
    // value, so a column read into the wrong field shows up.
    c.execute(
        "UPDATE conflicts SET status = 'resolved', rel_type = 'lives_in', resolved_at = 20.0, "
        "resolved_by = 'me', strategy = 'keep_a', winner_rid = 'a', resolution_note = 'n'");
  });
  // Filled by position, so the values must follow the declaration order of Conflict; a field added
  // in the middle shifts those after it.
  const Conflict expected{"c1",     "temporal", "high",     "resolved", "a",      "b",
                          "alice",  "lives_in", 10.5,       "actor",    "why",    20.0,
                          "me",     "keep_a",   "a",        "n"};
  EXPECT_EQ(get_conflict(*db_, "c1"), expected);
}

// A value of the wrong storage class is damage: the listing leaves its row
// out (its page filled past it), the read of that row names it.
TEST_F(ConflictStoreTest, ARowOfTheWrongStorageClassIsLeftOutAndNamed) {
  put("good", "high", "open", "a", "b", 1.0);
  // The later detection time sorts this row ahead of "good", so a limit of 1 meets the damaged row
  // first and must read on to fill the page.
  put("bad", "high", "open", "a", "b", 2.0);
  db_->write([&](Connection& c) {
    // SQLite keeps text that does not look like a number as text even in a numeric column, which
    // gives the wrong storage class.
    c.execute("UPDATE conflicts SET detected_at = 'yesterday' WHERE conflict_id = 'bad'");
  });
  const std::vector<Conflict> listed = get_conflicts(*db_, {}, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].conflict_id, "good");
  EXPECT_EQ(error_text([&] { get_conflict(*db_, "bad"); }),
            "database error: conflict bad is damaged: its stored detected_at has the wrong "
            "storage class (Text)");
}

TEST_F(ConflictStoreTest, GetConflictsFiltersAndOrder) {
  // Only w1 and h1 exist as memories. The other ids have no row in `memories`, so a namespace
  // filter can match a conflict only through these two.
  store_memory(*db_, {.rid = "w1", .namespace_ = "work"});
  store_memory(*db_, {.rid = "h1", .namespace_ = "home"});
  put("low-new", "low", "open", "w1", "x", 5.0, "minor");
  put("crit", "critical", "resolved", "h1", "x", 1.0, "identity_fact", "alice");
  put("high-old", "high", "open", "x", "w1", 1.0);
  put("high-new", "high", "dismissed", "h1", "w1", 3.0, "preference", "alice");
  put("odd", "urgent", "open", "x", "y", 0.5);  // no rank: sorts first
  put("ghosts", "medium", "open", "g1", "g2", 2.0, "temporal");

  struct Case {
    const char* name;
    ConflictFilter filter;
    uint64_t limit;
    std::vector<std::string> ids;
  };
  // The first case shows priority beating time: "low-new" has the latest detection, 5.0, yet comes
  // last, while within "high" 3.0 precedes 1.0. In "all", "high-new" matches type, priority and
  // namespace but is dismissed, which leaves "high-old". The last case would match the open rows
  // if the value were spliced into the SQL.
  const Case cases[] = {
      {"none", {}, 50, {"odd", "crit", "high-new", "high-old", "ghosts", "low-new"}},
      {"limit", {}, 2, {"odd", "crit"}},
      {"limit 0", {}, 0, {}},
      {"status", {.status = "open"}, 50, {"odd", "high-old", "ghosts", "low-new"}},
      {"type", {.conflict_type = "preference"}, 50, {"odd", "high-new", "high-old"}},
      {"entity", {.entity = "alice"}, 50, {"crit", "high-new"}},
      {"priority", {.priority = "high"}, 50, {"high-new", "high-old"}},
      {"namespace, either side", {.namespace_ = "work"}, 50, {"high-new", "high-old", "low-new"}},
      {"entity and namespace", {.entity = "alice", .namespace_ = "home"}, 50, {"crit", "high-new"}},
      {"all", {"open", "preference", std::nullopt, "high", "work"}, 50, {"high-old"}},
      {"case-sensitive", {.status = "OPEN"}, 50, {}},
      {"bound, not spliced", {.status = "open' OR '1'='1"}, 50, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.filter, c.limit), c.ids) << c.name;
}

TEST(ClassifyConflictTest, RelationTypesToKinds) {
  // "Email" and "likes " differ from listed relations only by case or a trailing space, so they
  // fail if matching ever becomes lenient.
  const std::pair<const char*, ConflictType> cases[] = {
      {"email", ConflictType::kIdentityFact},   {"full_name", ConflictType::kIdentityFact},
      {"works_at", ConflictType::kIdentityFact}, {"favorite", ConflictType::kPreference},
      {"dislikes", ConflictType::kPreference},   {"", ConflictType::kMinor},
      {"name", ConflictType::kMinor},            {"city", ConflictType::kMinor},
      {"Email", ConflictType::kMinor},           {"likes ", ConflictType::kMinor},
  };
  for (const auto& [rel, kind] : cases) EXPECT_EQ(classify_conflict(rel), kind) << rel;
}

TEST_F(ConflictStoreTest, CreateConflictAndPairCheck) {
  EXPECT_FALSE(conflict_exists(*db_, "a", "b"));
  const Conflict made = create_conflict(
      *db_, {ConflictType::kPreference, "a", "b", "alice", std::nullopt, "prefers tea, coffee"});
  const Conflict c = *get_conflict(*db_, made.conflict_id);
  // Compares each field of the returned record with the stored row, so the two cannot drift apart,
  // the generated id and the detection time included.
  EXPECT_EQ(c, made);
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(c.conflict_id.size(), 36u);
  EXPECT_EQ(c.conflict_type, "preference");
  EXPECT_EQ(c.priority, "high");
  EXPECT_EQ(c.status, "open");
  EXPECT_EQ(c.detected_by, db_->actor_id());
  EXPECT_EQ(c.entity, "alice");
  EXPECT_FALSE(c.rel_type);
  EXPECT_FALSE(c.resolved_at || c.resolved_by || c.strategy || c.winner_rid || c.resolution_note);
  EXPECT_EQ(query_int(*db_, "SELECT length(hlc) FROM conflicts"), 16);
  EXPECT_EQ(query_int(*db_, "SELECT origin_actor = detected_by FROM conflicts"), 1);
  // The entry names the conflict, and carries exactly the record's fields.
  const nlohmann::json payload = testing::oplog_payload(*db_, "conflict_detect", made.conflict_id);
  // Ten keys even though rel_type was not given: it stays in the payload as null, as checked
  // below. A field added to the payload has to be counted here.
  EXPECT_EQ(payload.size(), 10u);
  EXPECT_EQ(payload["memory_b"], "b");
  EXPECT_TRUE(payload["rel_type"].is_null());
  EXPECT_EQ(payload["priority"], "high");

  db_->write([&](Connection& conn) {
    conn.execute("UPDATE conflicts SET status = 'dismissed'");
  });
  // Either order, any status.
  EXPECT_TRUE(conflict_exists(*db_, "a", "b"));
  EXPECT_TRUE(conflict_exists(*db_, "b", "a"));
  EXPECT_FALSE(conflict_exists(*db_, "a", "c"));
  // The pair is reversed and its conflict is dismissed by now, so this covers both the order and
  // the status at once.
  EXPECT_FALSE(create_conflict_unless_exists(*db_, {ConflictType::kMinor, "b", "a", {}, {}, "r"}));
  EXPECT_TRUE(create_conflict_unless_exists(*db_, {ConflictType::kMinor, "a", "c", {}, {}, "r"}));
  // A memory does not contradict itself.
  EXPECT_FALSE(create_conflict_unless_exists(*db_, {ConflictType::kMinor, "d", "d", {}, {}, "r"}));
  // The a/b and a/c conflicts; the reversed pair and the self-pair added nothing.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts"), 2);
}

TEST_F(ConflictStoreTest, GivenIdIsStoredOnceAndOtherFailuresThrow) {
  // The last value is the conflict id. The priority is left unset, so "medium" below comes from
  // the kind.
  NewConflict fixed{ConflictType::kConsolidation, "a", "b", {}, {}, "why", "fixed-id"};
  EXPECT_EQ(create_conflict(*db_, fixed).priority, "medium");
  create_conflict(*db_, fixed);  // the same finding again: kept once, logged once
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 1);
  // A row the table refuses is an error, never a silent skip.
  db_->write([](Connection& c) {
    // The insert's ON CONFLICT clause covers only a repeated conflict_id, so an abort raised by a
    // trigger must reach the caller as an error.
    c.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON conflicts BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
  });
  EXPECT_NE(error_text([&] { create_conflict(*db_, {ConflictType::kMinor, "x", "y", {}, {}, "r"}); })
                .find("refused"),
            std::string::npos);
  // Still the one entry from "fixed-id": the insert throws before create_conflict reaches its
  // logging step.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 1);
}

TEST(ConflictStoreEncryptedTest, ReasonAndEntityStaySealed) {
  auto db = VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 3));
  const Conflict made = create_conflict(
      *db, {ConflictType::kMinor, "a", "b", "alice quokka", "likes", "prefers quokka tea"});
  // The caller gets the reason in the clear; sealing applies to what is stored and logged.
  EXPECT_EQ(made.detection_reason, "prefers quokka tea");
  {
  // The enclosing braces release the writer before db->write below takes it again, as its mutex is
  // not re-entrant. The statements are declared after the guard, so they are destroyed before the
  // connection is given back.
  ConnectionGuard c = db->writer();
  Statement st = c->prepare("SELECT payload FROM oplog WHERE op_type = 'conflict_detect'");
  ASSERT_TRUE(st.step());
  const std::string text = st.column_text(0);
  // Markers with a space, which no sealed value, id or number holds.
  EXPECT_EQ(text.find("quokka tea"), std::string::npos);
  EXPECT_EQ(text.find("alice quokka"), std::string::npos);
  nlohmann::json payload = nlohmann::json::parse(text);
  // Opens the sealed fields in place, which shows that the entry still carries the full text for a
  // holder of the key.
  open_sealed_payload(db->encryption(), payload);
  EXPECT_EQ(payload["detection_reason"], "prefers quokka tea");
  EXPECT_EQ(payload["entity"], "alice quokka");
  EXPECT_EQ(payload["memory_a"], "a");
  Statement row = c->prepare("SELECT detection_reason FROM conflicts");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0).find("quokka tea"), std::string::npos);
  }
  // Readers open it; a reason another writer left plain reads as stored.
  EXPECT_EQ(get_conflict(*db, made.conflict_id)->detection_reason, "prefers quokka tea");
  db->write([](Connection& w) {
    // Priority and status are left out, so the table's defaults must supply them: the reader
    // throws on a NULL in either column.
    w.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, detected_at, "
        "detected_by, detection_reason, hlc, origin_actor) VALUES ('p', 'minor', 'x', 'y', 1, "
        "'peer', 'plain reason', x'00', 'peer')");
  });
  EXPECT_EQ(get_conflict(*db, "p")->detection_reason, "plain reason");
}

}  // namespace
}  // namespace vexlordb::conflicts
