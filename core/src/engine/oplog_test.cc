/*
 * Exercises the operation log through the engine: what each way of logging stores, how the count
 * of pending entries follows commits and marks, and how new clock values sort against stored ones.
 * Several tests read the row back by SQL on the writer connection, so they check what was stored
 * and not just the returned id. Tests that reopen a database use a file in a temporary directory,
 * because a ":memory:" database is gone once closed. Inner braces end the life of a connection
 * guard or an engine handle before the next step.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hlc.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

// One log row as read back. The optional members keep SQL NULL apart from an empty value, which
// the checks on pending entries depend on.
struct OplogRow {
  std::string op_type;
  std::optional<std::string> target_rid;
  std::string payload;
  std::string actor_id;
  std::string origin_actor;
  Blob hlc;
  std::optional<Blob> embedding_hash;
  std::optional<Blob> embedding;
  int64_t applied;
  std::optional<int64_t> applied_generation;
};

OplogRow read_row(VexlorDB& db, const std::string& op_id) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(
      "SELECT op_type, target_rid, payload, actor_id, origin_actor, hlc, embedding_hash, "
      "embedding, applied, applied_generation FROM oplog WHERE op_id = ?1");
  st.bind(1, op_id);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return a
  // row.
  EXPECT_TRUE(st.step());
  // Filled by position: the column numbers follow the SELECT list and the braces follow the member
  // order of OplogRow, so a new column means changing all three together.
  return {st.column_text(0), st.column_opt_text(1), st.column_text(2), st.column_text(3),
          st.column_text(4), st.column_blob(5), st.column_opt_blob(6), st.column_opt_blob(7),
          st.column_int64(8), st.column_opt_int64(9)};
}

TEST(OplogTest, WritersFillTheirColumns) {
  auto db = VexlorDB::open(":memory:", 8);
  const std::string applied =
      db->log_op("claim", std::string("r1"), nlohmann::json::parse(R"({"b": 1, "a": [2]})"),
                 Blob(32, 9));
  EXPECT_EQ(applied.size(), 36u);
  OplogRow a = read_row(*db, applied);
  // The keys went in as b, a and come back as a, b: nlohmann::json keeps object keys sorted, so
  // the stored text does not depend on the order the caller used.
  EXPECT_EQ(a.payload, R"({"a":[2],"b":1})");
  EXPECT_EQ(a.target_rid, "r1");
  EXPECT_EQ(a.actor_id, db->actor_id());
  EXPECT_EQ(a.origin_actor, db->actor_id());
  EXPECT_EQ(a.applied, 1);
  // No generation was passed, yet an applied entry gets 0; the pending entry below gets NULL
  // instead.
  EXPECT_EQ(a.applied_generation, 0);
  EXPECT_EQ(a.embedding_hash, Blob(32, 9));
  EXPECT_EQ(a.hlc.size(), 16u);

  std::string in_tx, pending;
  {
    ConnectionGuard c = db->writer();
    in_tx = db->log_op_in_tx(*c, "record", std::string("r2"), nlohmann::json::object(),
                             Blob(32, 1), Blob{1, 2, 3, 4}, 7, std::string("given-op-id"));
    pending = db->log_op_pending_in_tx(*c, "materialize_record_post", std::nullopt,
                                       nlohmann::json::object());
  }
  EXPECT_EQ(in_tx, "given-op-id");
  OplogRow t = read_row(*db, in_tx);
  EXPECT_EQ(t.embedding, (Blob{1, 2, 3, 4}));
  EXPECT_EQ(t.applied_generation, 7);
  OplogRow p = read_row(*db, pending);
  EXPECT_EQ(p.applied, 0);
  EXPECT_EQ(p.embedding_hash, std::nullopt);
  EXPECT_EQ(p.embedding, std::nullopt);
  EXPECT_EQ(p.applied_generation, std::nullopt);
  EXPECT_EQ(p.payload, "{}");

  // Clock values increase in write order, also within one millisecond.
  EXPECT_LT(a.hlc, t.hlc);
  // Blobs compare byte by byte, as SQLite compares them too, so the encoded bytes themselves must
  // sort in clock order.
  EXPECT_LT(t.hlc, p.hlc);
}

TEST(OplogTest, MarkAppliedKeepsThePendingCountRight) {
  auto db = VexlorDB::open(":memory:", 8);
  std::string op;
  {
    ConnectionGuard c = db->writer();
    op = db->log_op_pending_in_tx(*c, "x", std::nullopt, nlohmann::json::object());
  }
  // Logging a pending entry inside a transaction does not raise the count; the caller reports the
  // entries here once they are committed.
  db->note_pending_committed(1);
  EXPECT_EQ(db->pending_ops(), 1u);
  EXPECT_TRUE(db->mark_op_applied(op));
  EXPECT_EQ(db->pending_ops(), 0u);
  // A repeated mark and an unknown id both return false, and the count stays at 0.
  EXPECT_FALSE(db->mark_op_applied(op));
  EXPECT_FALSE(db->mark_op_applied("unknown"));
  EXPECT_EQ(db->pending_ops(), 0u);
  // The count never reads below zero, even when a writer undercounted.
  std::string uncounted;
  {
    ConnectionGuard c = db->writer();
    uncounted = db->log_op_pending_in_tx(*c, "x", std::nullopt, nlohmann::json::object());
  }
  // The row itself is pending, so the mark succeeds although the count already stands at 0;
  // lowering it must stop there.
  EXPECT_TRUE(db->mark_op_applied(uncounted));
  EXPECT_EQ(db->pending_ops(), 0u);
}

TEST(OplogTest, PendingCountIsRebuiltAtOpen) {
  testing::TempDir dir;
  const std::string path = dir.file("pending.db");
  {
    auto db = VexlorDB::open(path, 8);
    ConnectionGuard c = db->writer();
    db->log_op_pending_in_tx(*c, "x", std::nullopt, nlohmann::json::object());
    db->log_op_pending_in_tx(*c, "y", std::nullopt, nlohmann::json::object());
  }
  // Neither entry was reported through note_pending_committed, so the 2 can only come from the
  // rows found in the file at open.
  EXPECT_EQ(VexlorDB::open(path, 8)->pending_ops(), 2u);
}

TEST(OplogTest, EntriesAfterReopenSortAfterEveryStoredOne) {
  testing::TempDir dir;
  const std::string path = dir.file("hlc.db");
  Hlc future{wall_clock_ms() + 3'600'000, 5, 1};
  {
    auto db = VexlorDB::open(path, 8);
    db->log_op("a", std::nullopt, nlohmann::json::object());
    // An entry stamped by a clock that ran an hour ahead (a merged peer).
    ConnectionGuard c = db->writer();
    auto bytes = future.to_bytes();
    // Without a WHERE clause this restamps the whole log, so the future value is the largest clock
    // the next open can find.
    c->execute("UPDATE oplog SET hlc = ?1", std::span<const uint8_t>(bytes));
  }
  auto db = VexlorDB::open(path, 8);
  std::string op = db->log_op("b", std::nullopt, nlohmann::json::object());
  auto stored = future.to_bytes();
  // The wall clock is still about an hour behind the stored value. A stamp taken from it alone
  // would sort first, so the new one has to continue from the stored clock.
  EXPECT_GT(read_row(*db, op).hlc, Blob(stored.begin(), stored.end()));
}

// A stored clock value that cannot grow any more: the next write fails
// with a clear error instead of wrapping to a value that sorts first; one
// far ahead of the wall clock is kept, and reported when the file opens.
TEST(OplogTest, StoredClockAtItsLimitRefusesWritesAndOneFarAheadIsReported) {
  testing::TempDir dir;
  const std::string path = dir.file("hlc-limit.db");
  // Leaves a file whose entries all carry the given clock bytes. The engine handle ends with the
  // lambda, so the next open has to read the value from the file.
  auto stamp_all = [&](const std::array<uint8_t, 16>& bytes) {
    auto db = VexlorDB::open(path, 8);
    db->log_op("a", std::nullopt, nlohmann::json::object());
    ConnectionGuard c = db->writer();
    c->execute("UPDATE oplog SET hlc = ?1", std::span<const uint8_t>(bytes));
  };
  std::array<uint8_t, 16> top;
  // All bits set is the largest 16-byte value in byte order, so no later stamp could sort after
  // it.
  top.fill(0xFF);
  stamp_all(top);
  {
    // The capture has to exist before the open, which is when the message is logged.
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, 8);
    EXPECT_EQ(logs.with_message("the operation log holds a clock value far ahead of the wall "
                                "clock; new entries are stamped after it")
                  .size(),
              1u);
    EXPECT_NE(testing::error_text([&] { db->log_op("b", std::nullopt, nlohmann::json::object()); })
                  .find("the clock cannot advance"),
              std::string::npos);
    // The one row is the entry from stamp_all: the refused write left nothing behind.
    EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM oplog"), 1);
  }
}

// A name never bumped has no sequence at all, not 0. Bumping to 5 and then 3 leaves 5, so bumps
// that arrive out of order cannot take it back.
TEST(OplogTest, VisibleSequenceOnlyRises) {
  auto db = VexlorDB::open(":memory:", 8);
  EXPECT_EQ(db->visible_seq("ns"), std::nullopt);
  db->bump_visible_seq("ns", 5);
  db->bump_visible_seq("ns", 3);
  EXPECT_EQ(db->visible_seq("ns"), 5u);
}

}  // namespace
}  // namespace vexlordb
