/*
 * Checks what session_digest gathers from a database and how the result is turned into JSON. Rows
 * for memories, links, conflicts and triggers are inserted by small helpers with chosen
 * importance, status and times, then the digest is built and its lists are compared by id in
 * order, because ranking is part of what is tested. The DigestTest fixture holds an unencrypted
 * in-memory database, while the encrypted tests open their own with a key. The JSON test fills a
 * SessionDigest by hand and needs no database.
 */
#include "sessions/digest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::sessions {
namespace {

using testing::StoredMemory;
using testing::store_memory;

// Keeps the digest's order, so comparing the result with one vector checks membership, ranking and
// length together.
std::vector<std::string> rids_of(const std::vector<DigestEntry>& entries) {
  std::vector<std::string> out;
  for (const DigestEntry& e : entries) out.push_back(e.rid);
  return out;
}

// Does for conflicts what rids_of does for entries; duplicates and order are kept, so a conflict
// listed twice would show up.
std::vector<std::string> ids_of(const std::vector<DigestConflict>& conflicts) {
  std::vector<std::string> out;
  for (const DigestConflict& c : conflicts) out.push_back(c.conflict_id);
  return out;
}

// Rows written directly, as the link, conflict and trigger writers leave them.
void add_link(VexlorDB& db, const std::string& source, const std::string& target,
              double created_at, const std::string& status = "active") {
  // The source is the newer record and the target the one it replaces: add_link(db, "new", "old",
  // ...) makes "old" superseded by "new". The link id is built from both rids, so different pairs
  // get different ids.
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
        "created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, 'supersedes', ?4, ?5, x'00', 'me')",
        str_cat(source, ">", target), source, target, status, created_at);
  });
}

// The order of a and b matters: a becomes memory_a, and the tests below expect a conflict to be
// counted in the namespace of memory_a alone.
void put_conflict(VexlorDB& db, const std::string& id, const std::string& a,
                  const std::string& b, const std::string& priority, double detected_at,
                  const std::string& status = "open") {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'preference', "
        "?2, ?3, ?4, ?5, ?6, 'test', 'reason', x'00', 'me')",
        id, priority, status, a, b, detected_at);
  });
}

// created_at is the same for each trigger, so urgency is what sets them apart in the ranking. The
// reason is built from the id, which lets a test tell whose reason it got back.
void put_trigger(VexlorDB& db, const std::string& id, double urgency,
                 const std::string& status = "pending") {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
        "suggested_action, created_at, hlc, origin_actor) VALUES (?1, 'decay_review', ?2, ?3, "
        "?4, 'act', 1.0, x'00', 'me')",
        id, urgency, status, str_cat("reason of ", id));
  });
}

// Googletest builds a new fixture object for each test, so no test sees rows or the read policy
// left by another.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }
  // An empty text stands for "text of " plus the rid, so a test that doesn't care about text can
  // still predict the snippet. Equal created_at defaults mean that a test of recency has to pass
  // its own times.
  void mem(const std::string& rid, double importance, const std::string& ns = "work",
           double created_at = 1000.0, const std::string& status = "active",
           const std::string& text = "") {
    store_memory(*db_, StoredMemory{.rid = rid,
                                    .text = text.empty() ? str_cat("text of ", rid) : text,
                                    .namespace_ = ns,
                                    .importance = importance,
                                    .status = status,
                                    .created_at = created_at});
  }
  // Takes the config by value with defaults, so a test names just the fields it changes, for
  // example digest({.max_decisions = 2}).
  SessionDigest digest(SessionDigestConfig config = {}) { return session_digest(*db_, config); }
  std::shared_ptr<VexlorDB> db_;
};

// The two records at 0.7 and 0.69 pin the importance threshold as inclusive: 0.7 is listed and
// 0.69 is not.
TEST_F(DigestTest, DecisionsAreImportantActiveRecordsMostImportantThenNewestFirst) {
  mem("at-threshold", 0.7);
  mem("below", 0.69);
  mem("high-old", 0.9, "work", 1000.0);
  mem("high-new", 0.9, "work", 2000.0);
  // Has the highest importance of the set, so it would come first if the status were ignored.
  mem("consolidated", 0.95, "work", 1000.0, "consolidated");
  mem("other-ns", 0.8, "home");
  // memory_b of an open conflict whose memory_a lies in another namespace.
  put_conflict(*db_, "c1", "other-ns", "at-threshold", "high", 1.0);
  // A resolved conflict must not mark its memories, so "high-old" has to stay undisputed.
  put_conflict(*db_, "c2", "below", "high-old", "high", 1.0, "resolved");

  SessionDigest d = digest();
  // Importance ranks first (0.9, 0.9, 0.8, 0.7); the tie at 0.9 goes to the record created at 2000
  // over the one at 1000.
  EXPECT_EQ(rids_of(d.top_decisions),
            (std::vector<std::string>{"high-new", "high-old", "other-ns", "at-threshold"}));
  // Both sides of the open conflict are marked: "at-threshold" is its memory_b and "other-ns" its
  // memory_a.
  EXPECT_TRUE(d.top_decisions[3].disputed);
  EXPECT_TRUE(d.top_decisions[2].disputed);
  EXPECT_FALSE(d.top_decisions[1].disputed);  // only a resolved conflict
  EXPECT_EQ(d.top_decisions[0].snippet, "text of high-new");
  EXPECT_EQ(d.top_decisions[0].namespace_, "work");
  EXPECT_EQ(d.top_decisions[0].created_at, 2000.0);

  EXPECT_EQ(rids_of(digest({.namespace_ = "work"}).top_decisions),
            (std::vector<std::string>{"high-new", "high-old", "at-threshold"}));
  EXPECT_EQ(rids_of(digest({.max_decisions = 2}).top_decisions),
            (std::vector<std::string>{"high-new", "high-old"}));
  EXPECT_TRUE(digest({.max_decisions = 0}).top_decisions.empty());
  // This cap does not fit SQLite's signed 64-bit integers, yet it must behave as a very large
  // limit and return the four qualifying records.
  EXPECT_EQ(digest({.max_decisions = UINT64_MAX}).top_decisions.size(), 4u);
}

TEST_F(DigestTest, SupersededDecisionsFollowTheReadPolicyAndTheCallersChoice) {
  mem("old", 0.9);
  mem("new", 0.8);
  mem("retracted-target", 0.75);
  add_link(*db_, "new", "old", 10.0);
  // A link whose status is not active supersedes nothing, so its target must stay listed as active
  // in each case below.
  add_link(*db_, "new", "retracted-target", 10.0, "retracted");

  struct Case {
    bool exclude_policy;
    bool include_superseded;
    bool old_listed;
  };
  // Of the four combinations, "old" disappears in just one: the policy excludes superseded records
  // and the caller did not ask to include them.
  for (const Case& c : {Case{false, false, true}, Case{false, true, true},
                        Case{true, true, true}, Case{true, false, false}}) {
    db_->set_status_read_policy(c.exclude_policy);
    SessionDigest d = digest({.include_superseded = c.include_superseded});
    SCOPED_TRACE(str_cat("exclude ", c.exclude_policy, " include ", c.include_superseded));
    for (const DigestEntry& e : d.top_decisions) {
      const bool is_old = e.rid == "old";
      // Being listed does not hide the supersession: whenever "old" appears it carries the
      // superseded status and the rid that replaced it.
      EXPECT_EQ(e.current_status, is_old ? DigestStatus::kSuperseded : DigestStatus::kActive);
      EXPECT_EQ(e.superseded_by, is_old ? std::optional<std::string>("new") : std::nullopt);
    }
    // The order follows importance, 0.9, 0.8 and 0.75, with "old" dropped from the front when it
    // is excluded.
    const std::vector<std::string> want =
        c.old_listed ? std::vector<std::string>{"old", "new", "retracted-target"}
                     : std::vector<std::string>{"new", "retracted-target"};
    EXPECT_EQ(rids_of(d.top_decisions), want);
  }
}

TEST_F(DigestTest, OpenConflictsAreListedUpToTheCapAndCountedInScope) {
  mem("w1", 0.1, "work");
  mem("w2", 0.1, "work");
  mem("h1", 0.1, "home");
  // Odd numbers get memory_a "w1" in "work" and even ones "h1" in "home", six of each. Only c3 is
  // critical, and a higher number means a later detection.
  for (int i = 0; i < 12; ++i) {
    put_conflict(*db_, str_cat("c", i), i % 2 ? "w1" : "h1", "w2", i == 3 ? "critical" : "low",
                 100.0 + i);
  }
  // Critical and detected last, so it would lead both lists if resolved conflicts were not left
  // out.
  put_conflict(*db_, "closed", "w1", "w2", "critical", 500.0, "resolved");
  // memory_b in "work", memory_a in "home": belongs to "home".
  put_conflict(*db_, "b-only", "h1", "w1", "high", 50.0);

  SessionDigest all = digest();
  // Twelve from the loop plus "b-only". The count covers the open conflicts in scope, not just the
  // five that are listed.
  EXPECT_EQ(all.open_conflict_count, 13u);
  // Most urgent priority first, then newest detection first.
  EXPECT_EQ(ids_of(all.open_conflicts),
            (std::vector<std::string>{"c3", "b-only", "c11", "c10", "c9"}));

  SessionDigest work = digest({.namespace_ = "work"});
  // The six odd ones, c1 to c11. The cap of five then drops c1, the oldest, and critical c3 comes
  // last because priority does not rank a listing limited to one namespace.
  EXPECT_EQ(work.open_conflict_count, 6u);
  // By detection time only, newest first; never "b-only".
  EXPECT_EQ(ids_of(work.open_conflicts),
            (std::vector<std::string>{"c11", "c9", "c7", "c5", "c3"}));
  EXPECT_EQ(work.open_conflicts[0].memory_a, "w1");
  EXPECT_EQ(work.open_conflicts[0].memory_b, "w2");
  EXPECT_EQ(work.open_conflicts[0].priority, "low");
  EXPECT_EQ(work.open_conflicts[0].conflict_type, "preference");

  // Six even ones plus "b-only" make 7, and a cap of 0 empties the list without changing the
  // count.
  EXPECT_EQ(digest({.max_conflicts = 0, .namespace_ = "home"}).open_conflict_count, 7u);
  EXPECT_TRUE(digest({.max_conflicts = 0}).open_conflicts.empty());
}

TEST_F(DigestTest, PendingTriggersAndLastMaintenance) {
  // Urgencies run from 0 for t0 to about 0.6 for t6, so the five most urgent are t6 down to t2.
  for (int i = 0; i < 7; ++i) put_trigger(*db_, str_cat("t", i), 0.1 * i);
  // Its urgency of 0.99 would put it first, so its absence shows that only pending triggers are
  // taken.
  put_trigger(*db_, "delivered", 0.99, "delivered");
  SessionDigest d = digest({.namespace_ = "anything"});  // triggers ignore the namespace
  EXPECT_EQ(d.pending_trigger_count, 7u);
  // Fatal on purpose: the lines below index up to element 4 and must not run on a shorter list.
  ASSERT_EQ(d.pending_triggers.size(), 5u);
  EXPECT_EQ(d.pending_triggers[0].trigger_id, "t6");
  EXPECT_EQ(d.pending_triggers[4].trigger_id, "t2");
  EXPECT_EQ(d.pending_triggers[0].trigger_type, "decay_review");
  EXPECT_EQ(d.pending_triggers[0].reason, "reason of t6");
  // Checked before the report is stored: with no such meta entry the field is empty rather than an
  // empty string.
  EXPECT_FALSE(d.last_maintenance.has_value());

  const std::string report = R"({"ran_at":1.5,"errors":[]})";
  db_->write([&](Connection& c) { VexlorDB::put_meta(c, "last_maintenance_cycle", report); });
  // The report comes back as the exact stored text, without being parsed or reformatted.
  EXPECT_EQ(digest().last_maintenance, report);
}

TEST_F(DigestTest, SnippetsAreCutByCharacters) {
  // In UTF-8 é takes two bytes and 日 three, so a cut by bytes would give other lengths or split a
  // character.
  mem("multi", 0.9, "work", 1000.0, "active", "ééé日本語 and more");
  struct Case {
    uint64_t chars;
    std::string want;
  };
  // Five characters are "ééé日本", which is 3 * 2 + 2 * 3 = 12 bytes. Zero gives an empty snippet,
  // and a limit beyond the text returns it whole.
  for (const Case& c : {Case{0, ""}, Case{2, "éé"}, Case{5, "ééé日本"}, Case{1000, "ééé日本語 and more"}}) {
    // The one record is both a decision (0.9) and the newest of "work", so a single digest checks
    // both places that cut snippets.
    SessionDigest d = digest({.narrative_namespace = "work", .snippet_chars = c.chars});
    EXPECT_EQ(d.top_decisions.at(0).snippet, c.want) << c.chars;
    EXPECT_EQ(d.narrative_head->snippet, c.want) << c.chars;
  }
}

TEST_F(DigestTest, NarrativeHeadIsTheNewestActiveRecordReportedAsIs) {
  mem("r1", 0.2, "chat");
  // Same created_at as r1, so the expected head also pins the tie: the record with the later rid,
  // stored later, wins.
  mem("r2", 0.2, "chat");
  // Has the latest rid in "chat" but is not active, so it must be passed over.
  mem("r3", 0.2, "chat", 1000.0, "consolidated");
  mem("r9", 0.2, "other");
  add_link(*db_, "r9", "r2", 5.0);
  put_conflict(*db_, "c", "r2", "r9", "high", 1.0);
  // Under this policy a superseded record drops out of the decisions; the narrative head must be
  // found regardless.
  db_->set_status_read_policy(true);

  // Without a narrative namespace there is no head, and a namespace that holds no records gives
  // none either.
  EXPECT_FALSE(digest().narrative_head.has_value());
  EXPECT_FALSE(digest({.narrative_namespace = "empty"}).narrative_head.has_value());
  const std::optional<DigestEntry> head = digest({.narrative_namespace = "chat"}).narrative_head;
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->rid, "r2");  // superseded and disputed, still reported plainly
  EXPECT_EQ(head->current_status, DigestStatus::kActive);
  EXPECT_FALSE(head->superseded_by.has_value());
  EXPECT_FALSE(head->disputed);
  // 0.2 lies below the decision threshold, which does not apply to the head.
  EXPECT_EQ(head->importance, 0.2);
}

TEST(DigestJsonTest, CompactFormWithKeysInFieldOrder) {
  SessionDigest d;
  // The quote in the rid, the newline and the non-ASCII letter exercise escaping: the first two
  // are escaped, while é is written as it is.
  d.top_decisions.push_back(DigestEntry{.rid = "r\"1",
                                        .snippet = "line\nnext é",
                                        .importance = 0.7,
                                        .created_at = 1700000000.0,
                                        .namespace_ = "ns",
                                        .current_status = DigestStatus::kSuperseded,
                                        .superseded_by = "r2",
                                        .disputed = true});
  d.open_conflicts.push_back(DigestConflict{"c", "t", "high", "a", "b"});
  // Larger than the one listed conflict, so the output shows that the count comes from its own
  // field and not from the list's length.
  d.open_conflict_count = 12;
  // JSON has no NaN, so the urgency must be written as null.
  d.pending_triggers.push_back(
      DigestTrigger{"t", "redundancy", std::numeric_limits<double>::quiet_NaN(), "why"});
  d.pending_trigger_count = 3;
  // Holds JSON text but is written as a JSON string with its quotes escaped, not as a nested
  // object.
  d.last_maintenance = R"({"a":1})";
  std::string out;
  d.serialize(out);
  EXPECT_EQ(out,
            R"({"narrative_head":null,"top_decisions":[{"rid":"r\"1","snippet":"line\nnext é",)"
            R"("importance":0.7,"created_at":1700000000.0,"namespace":"ns",)"
            R"("current_status":"superseded","superseded_by":"r2","disputed":true}],)"
            R"("open_conflicts":[{"conflict_id":"c","conflict_type":"t","priority":"high",)"
            R"("memory_a":"a","memory_b":"b"}],"open_conflict_count":12,)"
            R"("pending_triggers":[{"trigger_id":"t","trigger_type":"redundancy","urgency":null,)"
            R"("reason":"why"}],"pending_trigger_count":3,"last_maintenance":"{\"a\":1}"})");

  // An empty digest still writes each key: lists become [], counts 0 and absent optionals null.
  std::string empty;
  SessionDigest{}.serialize(empty);
  EXPECT_EQ(empty,
            R"({"narrative_head":null,"top_decisions":[],"open_conflicts":[],)"
            R"("open_conflict_count":0,"pending_triggers":[],"pending_trigger_count":0,)"
            R"("last_maintenance":null})");

  // Values use the shortest digits that read back as the same double. Whole numbers keep ".0", the
  // exponent form starts at 1e16 and appears below 0.0001, and infinity becomes null like NaN.
  for (const auto& [value, want] : std::vector<std::pair<double, std::string>>{
           {0.1 + 0.2, "0.30000000000000004"}, {-2.0, "-2.0"}, {1e300, "1e+300"},
           {1e16, "1e+16"}, {9999999999999998.0, "9999999999999998.0"}, {0.0001, "0.0001"},
           {0.00001, "1e-05"}, {1765756800.123456, "1765756800.123456"},
           {-std::numeric_limits<double>::infinity(), "null"}}) {
    std::string f;
    append_json_float(f, value);
    EXPECT_EQ(f, want);
  }
  std::string bad;
  // The byte FF can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the output stays valid UTF-8.
  append_json_string(bad, "a\xff");
  EXPECT_EQ(bad, "\"a\xEF\xBF\xBD\"");
}

TEST(DigestEncryptedTest, ADamagedRecordIsLeftOutWithAnErrorWithoutText) {
  // Declared before the database, so it is destroyed after it.
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("d.db"), 8, std::vector<uint8_t>(32, 3));
  store_memory(*db, StoredMemory{.rid = "good", .text = "clear words", .importance = 0.9});
  store_memory(*db, StoredMemory{.rid = "bad", .text = "x", .importance = 0.8});
  // Well-formed base64 that does not open under the database's key.
  const std::string sealed_elsewhere = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";
  // Overwrites the text in the row directly, leaving the importance of 0.8 alone, so the record
  // still qualifies as a decision and its text has to be opened.
  db->write([&](Connection& c) {
    c.execute("UPDATE memories SET text = ?1 WHERE rid = 'bad'", sealed_elsewhere);
  });

  // Must exist before the digest is built, or the error logged during it would be missed.
  ScopedLogCapture capture;
  SessionDigest d = session_digest(*db, {});
  // One unreadable record must not fail the digest: the other is still returned with its text.
  ASSERT_EQ(rids_of(d.top_decisions), (std::vector<std::string>{"good"}));
  EXPECT_EQ(d.top_decisions[0].snippet, "clear words");
  const auto errors = capture.with_message("a stored memory is damaged and is left out");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].field("rid"), "bad");
  // Searches the fields of the log entry for the stored text, since the error may name the record
  // but must not carry its content.
  for (const LogField& f : errors[0].fields) {
    EXPECT_EQ(f.value.find(sealed_elsewhere), std::string::npos) << f.name;
  }
}

TEST(DigestEncryptedTest, TriggerReasonsAreOpened) {
  auto db = VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 3));
  put_trigger(*db, "plain", 0.5);  // left plain by another writer: shown as stored
  put_trigger(*db, "sealed", 0.9);
  // Replaces the plain reason with one sealed under this database's own key, so the digest has to
  // open it.
  db->write([&](Connection& c) {
    c.execute("UPDATE trigger_log SET reason = ?1 WHERE trigger_id = 'sealed'",
              encrypt_text(db->encryption(), "quotes a memory"));
  });
  const SessionDigest d = session_digest(*db, {});
  ASSERT_EQ(d.pending_triggers.size(), 2u);
  // The sealed trigger comes first by urgency, 0.9 before 0.5.
  EXPECT_EQ(d.pending_triggers[0].reason, "quotes a memory");
  EXPECT_EQ(d.pending_triggers[1].reason, "reason of plain");
}

}  // namespace
}  // namespace vexlordb::sessions
