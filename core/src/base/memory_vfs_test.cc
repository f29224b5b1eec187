#include "base/memory_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "base/test_util.h"

namespace vexlordb {
namespace {

constexpr int kFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Connection open_memory(const std::string& name) {
  Connection c = Connection::open(name, kFlags, memory_vfs::vfs_name());
  c.exec("PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL;");
  return c;
}

int64_t count(Connection& c, const std::string& sql) {
  Statement st = c.prepare(sql);
  EXPECT_TRUE(st.step());
  return st.column_int64(0);
}

// A writer and a reader of one database: the reader reads the committed
// state while the writer's transaction is open, keeps reading its snapshot
// while the writer commits, and sees the commit in its next transaction.
TEST(MemoryVfsTest, ReadersReadOneCommittedStateBesideTheWriter) {
  const std::string name = memory_vfs::new_database_name();
  Connection writer = open_memory(name);
  writer.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);");
  Connection reader = open_memory(name);
  {
    Statement mode = reader.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
  }

  writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);");
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 1);  // not blocked, not dirty
  reader.exec("BEGIN");
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 1);
  writer.exec("COMMIT");
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 1);  // its snapshot
  reader.exec("COMMIT");
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM t"), 2);

  // A second writer waits its turn (busy), it is not let in beside the first.
  writer.exec("BEGIN IMMEDIATE");
  reader.exec("PRAGMA busy_timeout=0");
  EXPECT_THROW(reader.exec("BEGIN IMMEDIATE"), VexlorDbError);
  writer.exec("ROLLBACK");
  reader.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (3); COMMIT;");
  EXPECT_EQ(count(writer, "SELECT SUM(v) FROM t"), 6);
}

// What one connection writes, across chunk boundaries and after a
// truncation, the next one to open the name reads back; the log copied
// into the database and cut back keeps every row; two names are two
// databases, and a database is gone with its last connection.
TEST(MemoryVfsTest, FilesHoldWhatIsWrittenUntilTheirLastConnectionCloses) {
  const memory_vfs::Usage before = memory_vfs::usage();
  const std::string name = memory_vfs::new_database_name();
  const std::string other = memory_vfs::new_database_name();
  ASSERT_NE(name, other);
  Connection keeper = open_memory(name);
  {
    Connection c = open_memory(name);
    c.exec("CREATE TABLE b (k INTEGER PRIMARY KEY, v BLOB)");
    for (int i = 0; i < 40; ++i) {
      // 100,001 bytes each: rows span pages and pages span chunks.
      c.execute("INSERT INTO b (k, v) VALUES (?1, zeroblob(100001))", int64_t{i});
      c.execute("UPDATE b SET v = randomblob(100001) WHERE k = ?1 AND k % 2 = 0", int64_t{i});
    }
    c.exec("DELETE FROM b WHERE k >= 20");
    c.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
    c.exec("INSERT INTO b (k, v) VALUES (100, zeroblob(70000))");
  }
  Connection again = open_memory(name);
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM b"), 21);
  EXPECT_EQ(count(again, "SELECT SUM(length(v)) FROM b"), 20 * 100001 + 70000);
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM b WHERE k % 2 = 1 AND v = zeroblob(100001)"), 10);
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM b WHERE k = 100 AND v = zeroblob(70000)"), 1);
  {
    Statement check = again.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
  }
  Connection separate = open_memory(other);
  EXPECT_EQ(count(separate, "SELECT COUNT(*) FROM sqlite_master"), 0);
  EXPECT_GT(memory_vfs::usage().bytes, before.bytes + 2'000'000);

  separate.close();
  again.close();
  keeper.close();
  EXPECT_EQ(memory_vfs::usage().files, before.files);
  EXPECT_EQ(memory_vfs::usage().bytes, before.bytes);
  Connection fresh = open_memory(name);
  EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

// A name that is not the file system's own is a file on disk: a database
// attached to a memory database, or the target of VACUUM INTO, is written
// where its path says and outlives the memory database.
TEST(MemoryVfsTest, OtherNamesAreFilesOnDisk) {
  testing::TempDir dir;
  const std::string attached = dir.file("attached.db");
  const std::string copy = dir.file("copy.db");
  {
    Connection c = open_memory(memory_vfs::new_database_name());
    c.exec("CREATE TABLE t (v); INSERT INTO t VALUES ('kept');");
    c.execute("ATTACH DATABASE ?1 AS disk", attached);
    c.exec("CREATE TABLE disk.t (v); INSERT INTO disk.t VALUES ('on disk');");
    c.execute("VACUUM INTO ?1", copy);
  }
  ASSERT_TRUE(std::filesystem::exists(attached));
  ASSERT_TRUE(std::filesystem::exists(copy));
  Connection a = Connection::open(attached);
  EXPECT_EQ(query_opt_text(a, "SELECT v FROM t WHERE v = ?1", "on disk"), "on disk");
  Connection b = Connection::open(copy);
  EXPECT_EQ(query_opt_text(b, "SELECT v FROM t WHERE v = ?1", "kept"), "kept");
}

// A writer commits pairs of rows that cancel out while readers read, each
// read transaction seeing whole commits only, in order; then the log is
// started again while readers still read, and nothing is lost.
TEST(MemoryVfsTest, ReadersSeeWholeCommitsWhileTheWriterCommitsAndCheckpoints) {
  const std::string name = memory_vfs::new_database_name();
  Connection writer = open_memory(name);
  writer.exec("CREATE TABLE t (v INTEGER)");
  constexpr int kCommits = 600;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      Connection reader = open_memory(name);
      int64_t last_count = 0;
      while (!done.load()) {
        ReadTransaction tx(reader);
        const int64_t sum = count(reader, "SELECT COALESCE(SUM(v), 0) FROM t");
        const int64_t rows = count(reader, "SELECT COUNT(*) FROM t");
        if (sum != 0 || rows % 2 != 0 || rows < last_count) faults.fetch_add(1);
        last_count = rows;
      }
    });
  }
  for (int i = 0; i < kCommits; ++i) {
    writer.exec("BEGIN IMMEDIATE");
    writer.execute("INSERT INTO t VALUES (?1)", int64_t{i + 1});
    writer.execute("INSERT INTO t VALUES (?1)", int64_t{-(i + 1)});
    writer.exec("COMMIT");
    if (i % 100 == 99) writer.exec("PRAGMA wal_checkpoint(RESTART)");
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(count(writer, "SELECT COUNT(*) FROM t"), 2 * kCommits);
}

}  // namespace
}  // namespace vexlordb
