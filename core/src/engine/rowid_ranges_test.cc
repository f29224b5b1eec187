#include "engine/rowid_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/test_util.h"

namespace vexlordb {
namespace {

using testing::TempDir;

constexpr int64_t kPer = static_cast<int64_t>(kRowidsPerReader);
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A file database as the engine keeps it: in write-ahead-log mode.
Connection open_file(const std::string& path) {
  Connection conn = Connection::open(path);
  conn.exec("PRAGMA journal_mode=WAL");
  return conn;
}

void insert_rowids(Connection& conn, const std::vector<int64_t>& rowids) {
  conn.exec("CREATE TABLE t (v TEXT)");
  for (int64_t rowid : rowids) conn.execute("INSERT INTO t (rowid, v) VALUES (?1, 'x')", rowid);
}

// The ranges cover the table's rowids exactly, one after another, in as
// many pieces as the table's span, its kind and the readers allow.
TEST(RowidRangesTest, CutsTheRowidsIntoConsecutiveRangesCoveringThemAll) {
  struct Case {
    const char* name;
    std::vector<int64_t> rowids;
    std::string_view kind;  // "wal" file, "rollback" journal file or "memory"
    size_t readers;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {"empty table", {}, "wal", 4, 0},
      {"one row", {7}, "wal", 4, 1},
      {"span below two ranges' worth", {1, 2 * kPer}, "wal", 4, 1},
      {"span of five ranges, four readers", {1, 5 * kPer + 1}, "wal", 4, 4},
      {"span of three ranges, eight readers", {-kPer, 2 * kPer}, "wal", 8, 3},
      {"no readers asked for", {1, 5 * kPer + 1}, "wal", 0, 1},
      {"the whole rowid domain", {kMin, 0, kMax}, "wal", 3, 3},
      {"in-memory database", {1, 5 * kPer + 1}, "memory", 4, 1},
      {"file without the write-ahead log", {1, 5 * kPer + 1}, "rollback", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection conn = c.kind == "wal"        ? open_file(dir.file("t.db"))
                      : c.kind == "rollback" ? Connection::open(dir.file("t.db"))
                                             : Connection::open(":memory:");
    insert_rowids(conn, c.rowids);
    const std::vector<RowidRange> ranges = rowid_ranges(conn, "t", c.readers);
    ASSERT_EQ(ranges.size(), c.expected);
    if (ranges.empty()) continue;
    EXPECT_EQ(ranges.front().first, *std::min_element(c.rowids.begin(), c.rowids.end()));
    EXPECT_EQ(ranges.back().last, *std::max_element(c.rowids.begin(), c.rowids.end()));
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i].first, ranges[i].last);
      if (i > 0) {
        EXPECT_EQ(ranges[i].first, ranges[i - 1].last + 1);
      }
    }
  }
}

// The ends are found at the ends of the rowid tree, whatever the table's
// size: asked for both in one statement, SQLite scanned the whole table
// (146 ms for the million links of 100,000 memories, at every open).
TEST(RowidRangesTest, FindsTheEndsWithoutAScan) {
  TempDir dir;
  Connection conn = open_file(dir.file("t.db"));
  conn.exec("CREATE TABLE t (v TEXT)");
  conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      "INSERT INTO t (rowid, v) SELECT i, 'x' FROM n");
  // Called every 100 virtual machine instructions: a scan of the table
  // runs several per row.
  int progress = 0;
  sqlite3_progress_handler(
      conn.handle(), 100,
      [](void* calls) {
        ++*static_cast<int*>(calls);
        return 0;
      },
      &progress);
  EXPECT_EQ(rowid_ranges(conn, "t", 4).size(), 3u);
  sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
  EXPECT_LT(progress, 5);
}

// Rows the connection has written in a transaction not yet committed are
// seen by it alone: it gets one range, read on itself.
TEST(RowidRangesTest, ConnectionInsideATransactionReadsAlone) {
  TempDir dir;
  Connection conn = open_file(dir.file("t.db"));
  conn.exec("CREATE TABLE t (v TEXT)");
  conn.exec("BEGIN");
  conn.execute("INSERT INTO t (rowid, v) VALUES (1, 'x'), (?1, 'y')", 8 * kPer);
  const std::vector<RowidRange> ranges = rowid_ranges(conn, "t", 8);
  ASSERT_EQ(ranges.size(), 1u);
  size_t seen = 0;
  read_in_ranges(conn, ranges.size(), [&](Connection& reader, size_t i) {
    Statement st = reader.prepare("SELECT COUNT(*) FROM t WHERE rowid BETWEEN ?1 AND ?2");
    st.bind(1, ranges[i].first);
    st.bind(2, ranges[i].last);
    ASSERT_TRUE(st.step());
    seen += static_cast<size_t>(st.column_int64(0));
  });
  EXPECT_EQ(seen, 2u);
  conn.exec("ROLLBACK");
}

// Every range is read exactly once, each on a connection that sees the
// file's rows; a failure in one range reaches the caller.
TEST(RowidRangesTest, ReadsEveryRangeOnceAndPassesOnAFailure) {
  TempDir dir;
  Connection conn = open_file(dir.file("t.db"));
  std::vector<int64_t> rowids;
  for (int64_t i = 0; i < 64; ++i) rowids.push_back(i * kPer / 4);
  insert_rowids(conn, rowids);
  const std::vector<RowidRange> ranges = rowid_ranges(conn, "t", 4);
  ASSERT_EQ(ranges.size(), 4u);

  std::vector<std::atomic<int>> reads(ranges.size());
  std::atomic<int64_t> rows{0};
  read_in_ranges(conn, ranges.size(), [&](Connection& reader, size_t i) {
    reads[i].fetch_add(1);
    Statement st = reader.prepare("SELECT COUNT(*) FROM t WHERE rowid BETWEEN ?1 AND ?2");
    st.bind(1, ranges[i].first);
    st.bind(2, ranges[i].last);
    ASSERT_TRUE(st.step());
    rows.fetch_add(st.column_int64(0));
  });
  for (const std::atomic<int>& n : reads) EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(rows.load(), 64);

  EXPECT_THROW(read_in_ranges(conn, ranges.size(),
                              [&](Connection&, size_t i) {
                                if (i == ranges.size() - 1) throw std::runtime_error("range");
                              }),
               std::runtime_error);
}

}  // namespace
}  // namespace vexlordb
