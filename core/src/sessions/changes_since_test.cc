/*
 * Exercises the report of changes after a moment and the drafting of memories from a summary,
 * against real databases rather than mocks. The report tests plant memories and links directly
 * with chosen timestamps, then compare the report flattened to lists of strings, so membership and
 * order are checked together. One of them opens an encrypted file database and damages a stored
 * row by hand. The drafting tests go through the normal write path with a fake embedder, and read
 * the rows back with SQL to see what was stored and what a repeated call adds.
 */
#include "sessions/changes_since.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/admission.h"
#include "memories/write_test_support.h"

namespace vexlordb::sessions {
namespace {

using testing::query_int;
using testing::StoredMemory;
using testing::store_memory;

// Inserts the link row directly, so a test picks its time and selection state freely. The status
// column is not named and takes the table's default. The link id is built from both rids: "a"
// superseding "b" gets "a>b".
void put_link(VexlorDB& db, const std::string& source, const std::string& target,
              double created_at, const std::string& selection = "selected") {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, selection_state, "
        "created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, 'supersedes', ?4, ?5, x'00', 'me')",
        str_cat(source, ">", target), source, target, selection, created_at);
  });
}

std::vector<std::string> rids_of(const ChangesSince& r) {
  std::vector<std::string> out;
  for (const DigestEntry& e : r.new_records) out.push_back(e.rid);
  return out;
}

// Renders each transition as "target<-source" in report order. A missing superseding rid becomes
// "?", so it shows up as a readable mismatch instead of an exception.
std::vector<std::string> transitions_of(const ChangesSince& r) {
  std::vector<std::string> out;
  for (const StatusTransition& t : r.status_transitions) {
    out.push_back(str_cat(t.rid, "<-", t.by_rid.value_or("?")));
  }
  return out;
}

class ChangesSinceTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }
  // The text is derived from the rid, which lets a test predict the snippet: "after-a" is stored
  // as "text of after-a".
  void mem(const std::string& rid, double created_at, const std::string& ns = "work",
           const std::string& status = "active") {
    store_memory(*db_, StoredMemory{.rid = rid,
                                    .text = str_cat("text of ", rid),
                                    .namespace_ = ns,
                                    .importance = 0.4,
                                    .status = status,
                                    .created_at = created_at});
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(ChangesSinceTest, ReportsWhatCameStrictlyAfterTheMoment) {
  mem("before", 50.0);
  mem("at", 100.0);
  // Stored newest first, so the expected order after-a (101), after-b (102) can only come from
  // sorting by time, not from insertion order.
  mem("after-b", 102.0);
  mem("after-a", 101.0);
  // This record and the next are later than 100 but not active, so time alone would let them in;
  // their status has to keep them out.
  mem("consolidated", 103.0, "work", "consolidated");
  mem("tombstoned", 104.0, "work", "tombstoned");
  put_link(*db_, "after-a", "at", 100.0);        // at the moment: not listed
  put_link(*db_, "after-b", "before", 106.0);    // an old record superseded later
  put_link(*db_, "after-b", "after-a", 105.0);   // a new record superseded later
  // Stamped 107, well after the cutoff, so its absence from the transitions cannot be explained by
  // time.
  put_link(*db_, "before", "tombstoned", 107.0, "deselected");

  const ChangesSince r = what_changed_since(*db_, 100.0, std::nullopt, 240);
  EXPECT_EQ(r.since, 100.0);
  EXPECT_EQ(rids_of(r), (std::vector<std::string>{"after-a", "after-b"}));
  // after-a is the target of the link stamped 105, yet its entry must still read as active with no
  // superseding rid.
  for (const DigestEntry& e : r.new_records) {
    EXPECT_EQ(e.current_status, DigestStatus::kActive);
    EXPECT_FALSE(e.superseded_by.has_value());
    EXPECT_FALSE(e.disputed);
  }
  EXPECT_EQ(r.new_records[0].snippet, "text of after-a");
  EXPECT_EQ(r.new_records[0].created_at, 101.0);
  EXPECT_EQ(r.new_records[0].importance, 0.4);
  EXPECT_EQ(transitions_of(r), (std::vector<std::string>{"after-a<-after-b", "before<-after-b"}));
  EXPECT_EQ(r.status_transitions[0].at, 105.0);
  EXPECT_EQ(r.status_transitions[0].from, DigestStatus::kActive);
  EXPECT_EQ(r.status_transitions[0].to, DigestStatus::kSuperseded);

  // A limit of 0 empties the snippet but keeps the record in the list; a limit of 4 cuts "text of
  // after-a" to "text".
  EXPECT_EQ(what_changed_since(*db_, 100.0, std::nullopt, 0).new_records[0].snippet, "");
  EXPECT_EQ(what_changed_since(*db_, 100.0, std::nullopt, 4).new_records[0].snippet, "text");
}

TEST_F(ChangesSinceTest, ALinkBelongsToTheNamespaceOfTheRecordItSupersedes) {
  mem("home-old", 10.0, "home");
  mem("work-new", 20.0, "work");
  mem("work-old", 10.0, "work");
  put_link(*db_, "work-new", "home-old", 30.0);  // source in work, target in home
  put_link(*db_, "work-new", "work-old", 31.0);

  // since is 5, earlier than every stamp here, so only the namespace decides what is listed. The
  // link to home-old is missing although its source lives in work.
  const ChangesSince work = what_changed_since(*db_, 5.0, "work", 240);
  EXPECT_EQ(rids_of(work), (std::vector<std::string>{"work-old", "work-new"}));
  EXPECT_EQ(transitions_of(work), (std::vector<std::string>{"work-old<-work-new"}));
  // The superseding rid is still named here, even though work-new is not among the new records of
  // home.
  const ChangesSince home = what_changed_since(*db_, 5.0, "home", 240);
  EXPECT_EQ(rids_of(home), (std::vector<std::string>{"home-old"}));
  EXPECT_EQ(transitions_of(home), (std::vector<std::string>{"home-old<-work-new"}));
  EXPECT_TRUE(what_changed_since(*db_, 5.0, "nobody", 240).status_transitions.empty());
}

// Needs no database. The whole number 10 must come out as 10.0 to stay a float for readers, and
// the transition's from and to are left at their defaults to pin those too.
TEST(ChangesSinceJsonTest, CompactFormWithKeysInFieldOrder) {
  ChangesSince r;
  r.since = 10;
  r.new_records.push_back(DigestEntry{.rid = "n", .snippet = "s", .importance = 0.5,
                                      .created_at = 11.25, .namespace_ = "w"});
  r.status_transitions.push_back(StatusTransition{.rid = "old", .by_rid = "n", .at = 12.5});
  std::string out;
  r.serialize(out);
  EXPECT_EQ(out,
            R"({"since":10.0,"new_records":[{"rid":"n","snippet":"s","importance":0.5,)"
            R"("created_at":11.25,"namespace":"w","current_status":"active",)"
            R"("superseded_by":null,"disputed":false}],"status_transitions":[{"rid":"old",)"
            R"("from":"active","to":"superseded","by_rid":"n","at":12.5}]})");
}

TEST(ChangesSinceEncryptedTest, ADamagedRecordIsLeftOutWithAnError) {
  // Declared before the database handle, so it is destroyed after it and the handle is released
  // while the directory object still exists.
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("c.db"), 8, std::vector<uint8_t>(32, 5));
  store_memory(*db, StoredMemory{.rid = "good", .text = "opened fine", .created_at = 20.0});
  store_memory(*db, StoredMemory{.rid = "bad", .text = "x", .created_at = 21.0});
  const std::string foreign = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";
  // Overwrites the column behind the engine's back, so the value was never sealed under this
  // record.
  db->write([&](Connection& c) {
    c.execute("UPDATE memories SET text = ?1 WHERE rid = 'bad'", foreign);
  });
  // Must exist before the call, since the error is logged while the report is being built.
  ScopedLogCapture capture;
  const ChangesSince r = what_changed_since(*db, 0.0, std::nullopt, 240);
  ASSERT_EQ(rids_of(r), (std::vector<std::string>{"good"}));
  EXPECT_EQ(r.new_records[0].snippet, "opened fine");
  const auto errors = capture.with_message("a stored memory is damaged and is left out");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].field("rid"), "bad");
}

class DraftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    db_->set_embedder(std::make_shared<testing::FakeEmbedder>(8));
  }
  std::shared_ptr<VexlorDB> db_;
};

// Four facts: every line is over 60 bytes, so no two fit in one.
const std::vector<std::string> kLines = {
    "We agreed to ship the new importer on Friday, once the review of it is done.",
    "Alice owns the migration script for the importer and also its rollback plan.",
    "The third point: the staging database needs a fresh copy before the release.",
    "Finally, the weekly sync meeting moves from Monday to Tuesday mornings.",
};
// Built from kLines during static initialization, which runs in definition order within a file;
// kLines has to stay above it.
const std::string kSummary =
    kLines[0] + "\n" + kLines[1] + "\n" + kLines[2] + "\n" + kLines[3];

// Sorted by rid, not by fact. The retry test compares this list with rids in fact order, so it
// relies on rids sorting in the order they were written.
std::vector<std::string> all_rids(VexlorDB& db) {
  std::vector<std::string> out;
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT rid FROM memories ORDER BY rid");
  while (st.step()) out.push_back(st.checked_text(0));
  return out;
}

TEST_F(DraftTest, RecordsEachFactWithTheFixedSettings) {
  const std::vector<std::string> rids =
      draft_memories_from_summary(*db_, kSummary, "proj", "engineering");
  // Fatal on purpose: the loop indexes kLines by position, and a fifth rid would read past its
  // end.
  ASSERT_EQ(rids.size(), 4u);
  for (size_t i = 0; i < rids.size(); ++i) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT type, source, certainty, valence, half_life, namespace, domain, metadata, text "
        "FROM memories WHERE rid = ?1");
    st.bind(1, rids[i]);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.checked_text(0), "semantic");
    EXPECT_EQ(st.checked_text(1), "session_auto_capture");
    EXPECT_EQ(st.checked_double(2), 0.7);
    EXPECT_EQ(st.checked_double(3), 0.0);
    EXPECT_EQ(st.checked_double(4), 604800.0);
    EXPECT_EQ(st.checked_text(5), "proj");
    EXPECT_EQ(st.checked_text(6), "engineering");
    // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
    EXPECT_EQ(nlohmann::json::parse(st.checked_text(7)),
              (nlohmann::json{{"kind", "session_auto_capture"}, {"provisional", true}}));
    EXPECT_EQ(st.checked_text(8), kLines[i]);
  }
  // The stored importance is the write path's per-namespace calibration of
  // the 0.5 asked for, so it is not compared here.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 4);
}

TEST_F(DraftTest, EmptySummaryRecordsNothing) {
  const testing::WriteCounts before = testing::write_counts(*db_);
  EXPECT_TRUE(draft_memories_from_summary(*db_, "", "proj", "general").empty());
  // Not empty, but both fragments are too short to become facts, so this must leave the same
  // counts as the empty summary.
  EXPECT_TRUE(draft_memories_from_summary(*db_, " too short.\n tiny. ", "proj", "general").empty());
  EXPECT_EQ(testing::write_counts(*db_), before);
}

TEST_F(DraftTest, RetryAfterAFailureReplaysTheFactsAlreadyWritten) {
  // Makes the write of the third fact fail while the first two succeed. A temporary trigger exists
  // only on the connection that created it, so it is created on the writer, the connection the
  // inserts use.
  db_->writer()->exec(
      "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON memories WHEN NEW.text LIKE "
      "'%third point%' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(testing::error_text(
                [&] { draft_memories_from_summary(*db_, kSummary, "proj", "general"); }),
            "database error: refused");
  const std::vector<std::string> written = all_rids(*db_);
  // Facts 0 and 1 were stored, fact 2 was refused, and fact 3 was not attempted because the first
  // failure ends the call.
  ASSERT_EQ(written.size(), 2u);
  db_->writer()->exec("DROP TRIGGER refuse_third");

  // The repeat finds facts 0 and 1 by their keys and writes only 2 and 3, which gives 4 rows in
  // total rather than 6.
  const std::vector<std::string> rids =
      draft_memories_from_summary(*db_, kSummary, "proj", "general");
  ASSERT_EQ(rids.size(), 4u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 4);
  // The two facts of the failed call kept their rids.
  EXPECT_EQ(std::vector<std::string>(rids.begin(), rids.begin() + 2), written);

  // With all four facts present, a further repeat is a pure replay: same rids, and no counted
  // write.
  const testing::WriteCounts before = testing::write_counts(*db_);
  EXPECT_EQ(draft_memories_from_summary(*db_, kSummary, "proj", "general"), rids);
  EXPECT_EQ(testing::write_counts(*db_), before);

  // Another namespace, domain or summary is another draft.
  const std::vector<std::string> other =
      draft_memories_from_summary(*db_, kSummary, "proj", "ops");
  ASSERT_EQ(other.size(), 4u);
  EXPECT_NE(other[0], rids[0]);
}

TEST(DraftKeyTest, KeysAreDistinctPerFieldAndIndexAndAdmissible) {
  const std::string k = draft_fact_key("a", "b", "summary", 0);
  EXPECT_EQ(k, draft_fact_key("a", "b", "summary", 0));
  EXPECT_NE(k, draft_fact_key("a", "b", "summary", 1));
  // Joined without separators, the fields of this key and the next would both read "absummary",
  // just like those of k. The boundaries between fields must therefore take part in the key.
  EXPECT_NE(k, draft_fact_key("ab", "", "summary", 0));
  EXPECT_NE(k, draft_fact_key("a", "bs", "ummary", 0));
  // The largest possible index must still give a key that the admission check accepts.
  EXPECT_FALSE(memories::idempotency_key_problem(draft_fact_key("a", "b", "s", SIZE_MAX)));
}

}  // namespace
}  // namespace vexlordb::sessions
