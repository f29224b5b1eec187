/*
 * Runs the turn buffer against in-memory and file databases, plain and encrypted. The tests write
 * through record_turn and read back through recent_turns, and use direct SQL where the stored rows
 * matter rather than what a read returns. They cover order and trimming, namespace handling,
 * sealing, damaged rows and reopening.
 */
#include "sessions/turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"

namespace vexlordb::sessions {
namespace {

using testing::query_int;

// Keeps the order of the turns, so one comparison checks both which turns came back and how they
// are sorted.
std::vector<std::string> contents(const std::vector<Turn>& turns) {
  std::vector<std::string> out;
  for (const Turn& t : turns) out.push_back(t.content);
  return out;
}

// The same byte gives the same 32-byte key, which is how a test reopens a database it encrypted
// earlier.
std::vector<uint8_t> key_of(uint8_t b) { return std::vector<uint8_t>(32, b); }

class TurnsTest : public ::testing::Test {
 protected:
  // A new in-memory database for each test, so counts over the whole table see only that test's
  // rows.
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(TurnsTest, BufferKeepsTheNewestTurnsOldestFirst) {
  int64_t last_id = 0;
  for (int i = 0; i < 12; ++i) {
    const int64_t id = record_turn(*db_, "chat", i % 2 ? "assistant" : "user",
                                   str_cat("t", i), 10);
    // Ids must keep rising even once the cap is reached and each insert also deletes a row.
    EXPECT_GT(id, last_id);
    last_id = id;
  }
  const std::vector<Turn> turns = recent_turns(*db_, "chat", 10);
  // Twelve turns against a cap of 10: inserting t10 drops t0, and inserting t11 drops t1.
  EXPECT_EQ(contents(turns), (std::vector<std::string>{"t2", "t3", "t4", "t5", "t6", "t7", "t8",
                                                       "t9", "t10", "t11"}));
  EXPECT_EQ(turns.back().role, "assistant");
  // Not strictly less, since turns recorded in quick succession may carry the same time.
  EXPECT_LE(turns.front().created_at, turns.back().created_at);
  EXPECT_EQ(contents(recent_turns(*db_, "chat", 2)), (std::vector<std::string>{"t10", "t11"}));
  EXPECT_TRUE(recent_turns(*db_, "chat", 0).empty());
  // Counts stored rows, which shows that the old turns were deleted and not merely hidden by the
  // read limit.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conversation_turns"), 10);
}

TEST_F(TurnsTest, CapZeroKeepsEverythingAndHugeBoundsDoNotWrap) {
  for (int i = 0; i < 5; ++i) record_turn(*db_, "a", "user", str_cat("x", i), 0);
  EXPECT_EQ(recent_turns(*db_, "a", 100).size(), 5u);
  // A cap or limit above 2**63-1 means "no bound", not a negative LIMIT.
  record_turn(*db_, "a", "user", "x5", UINT64_MAX);
  // The five earlier turns and x5 make six, so the huge cap trimmed nothing.
  EXPECT_EQ(recent_turns(*db_, "a", UINT64_MAX).size(), 6u);
}

TEST_F(TurnsTest, NamespacesAreSeparateAndBlankMeansDefault) {
  record_turn(*db_, "", "user", "empty", 10);
  // U+3000 is the ideographic space, so this name is blank only under a Unicode-aware trim.
  record_turn(*db_, " \t\u3000", "user", "blank", 10);
  record_turn(*db_, " x", "user", "lead", 10);
  record_turn(*db_, "x", "user", "plain", 1);
  record_turn(*db_, "x", "user", "plain2", 1);  // trims only "x"
  EXPECT_EQ(contents(recent_turns(*db_, "default", 10)),
            (std::vector<std::string>{"empty", "blank"}));
  EXPECT_EQ(contents(recent_turns(*db_, "  ", 10)), (std::vector<std::string>{"empty", "blank"}));
  EXPECT_EQ(contents(recent_turns(*db_, " x", 10)), (std::vector<std::string>{"lead"}));
  EXPECT_EQ(contents(recent_turns(*db_, "x", 10)), (std::vector<std::string>{"plain2"}));

  // The empty name resolves to "default" and removes its two turns, which leaves none for the next
  // call to count.
  EXPECT_EQ(clear_turns(*db_, ""), 2u);
  EXPECT_EQ(clear_turns(*db_, "default"), 0u);
  EXPECT_EQ(clear_turns(*db_, "nobody"), 0u);
  // " x" keeps its turn, so clearing the blank namespace did not reach a name that merely starts
  // with a space.
  EXPECT_EQ(recent_turns(*db_, " x", 10).size(), 1u);
}

TEST(TurnsEncryptedTest, ContentIsSealedAtRestAndSurvivesReopen) {
  testing::TempDir dir;
  const std::string path = dir.file("t.db");
  // The marker holds a space, which no sealed value, id, digest or number
  // does, and words nothing else writes.
  const std::string secret = "my bank pin is the quokka phrase";
  {
    auto db = VexlorDB::open_encrypted(path, 8, key_of(7));
    record_turn(*db, "chat", "user", secret, 10);
    record_turn(*db, "chat", "user", secret, 10);
    // Taken only after both record_turn calls, since those need the writer themselves. The guard
    // is declared after db and so is released before it.
    ConnectionGuard c = db->writer();
    Statement st = c->prepare("SELECT content FROM conversation_turns ORDER BY id");
    std::vector<std::string> stored;
    while (st.step()) stored.push_back(st.column_text(0));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].find("quokka phrase"), std::string::npos);
    EXPECT_NE(stored[0], stored[1]);  // a fresh nonce per turn
  }
  // Looks at the raw bytes of the file after the block above has dropped its handle.
  EXPECT_EQ(testing::read_file(path).find("quokka phrase"), std::string::npos);
  auto db = VexlorDB::open_encrypted(path, 8, key_of(7));
  EXPECT_EQ(contents(recent_turns(*db, "chat", 10)), (std::vector<std::string>{secret, secret}));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE payload LIKE '%quokka phrase%'"),
            0);
}

TEST(TurnsEncryptedTest, ATurnThatCannotBeOpenedIsLeftOutAndNamed) {
  auto db = VexlorDB::open_encrypted(":memory:", 8, key_of(7));
  for (const char* content : {"first", "second", "third"}) {
    record_turn(*db, "chat", "user", content, 10);
  }
  // The descending sort puts the newest row first, so this is the id of "third".
  const int64_t damaged = query_int(*db, "SELECT id FROM conversation_turns ORDER BY id DESC");
  db->write([&](Connection& c) {
    // The text is not a sealed value. Content, unlike role, has no plain fallback on reading, so
    // this row cannot be opened.
    c.execute("UPDATE conversation_turns SET content = 'plain' WHERE id = ?1", damaged);
  });
  ScopedLogCapture logs;
  // The page is filled past the damaged turn.
  EXPECT_EQ(contents(recent_turns(*db, "chat", 2)), (std::vector<std::string>{"first", "second"}));
  const std::vector<LogEvent> errors =
      logs.with_message("a stored turn is damaged and is left out");
  ASSERT_FALSE(errors.empty());  // once for each read of the page
  for (const LogEvent& e : errors) {
    EXPECT_EQ(e.level, LogLevel::Error);
    EXPECT_EQ(*e.field("id"), std::to_string(damaged));
    EXPECT_EQ(*e.field("error"),
              str_cat("encryption error: turn ", damaged,
                      " is damaged: its stored content cannot be opened"));
  }
}

TEST(TurnsReopenTest, TurnsSurviveReopen) {
  testing::TempDir dir;
  const std::string path = dir.file("t.db");
  // The temporary database handle lives until the end of this statement, so the next line opens
  // the file anew.
  record_turn(*VexlorDB::open(path, 8), "chat", "user", "kept", 10);
  EXPECT_EQ(contents(recent_turns(*VexlorDB::open(path, 8), "chat", 10)),
            (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace vexlordb::sessions
