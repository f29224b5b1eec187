#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexlordb {
namespace {

// The checked reads of one stored value, each with the class it requires.
struct Read {
  const char* name;
  std::function<void(const Statement&)> read;
  const char* required;  // a value of this class reads
};

const std::vector<Read>& reads() {
  static const std::vector<Read> all = {
      {"text", [](const Statement& st) { st.checked_text(0); }, "x'00'"},
      {"double", [](const Statement& st) { st.checked_double(0); }, "'1.5'"},
      {"int64", [](const Statement& st) { st.checked_int64(0); }, "1.5"},
      {"blob", [](const Statement& st) { st.checked_blob(0); }, "'text'"},
      {"opt text", [](const Statement& st) { st.checked_opt_text(0); }, "x'00'"},
      {"opt double", [](const Statement& st) { st.checked_opt_double(0); }, "x'00'"},
      {"opt blob view", [](const Statement& st) { st.checked_opt_blob_view(0); }, "'text'"},
  };
  return all;
}

// A value of the wrong storage class is a typed outcome a caller can tell
// from a failed statement: the Database error it always was, naming the
// result column and the class found, and renamed by whoever knows the row.
TEST(StatementTest, AValueOfTheWrongStorageClassThrowsWrongStorageClass) {
  Connection conn = Connection::open(":memory:");
  conn.exec("CREATE TABLE t (v)");
  for (const Read& r : reads()) {
    conn.exec("DELETE FROM t");
    conn.exec(std::string("INSERT INTO t VALUES (") + r.required + ")");
    Statement st = conn.prepare("SELECT v AS stored FROM t");
    ASSERT_TRUE(st.step());
    try {
      r.read(st);
      ADD_FAILURE() << r.name << " read a value of another class";
    } catch (const WrongStorageClass& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Database) << r.name;
      EXPECT_EQ(e.column(), "stored") << r.name;
      EXPECT_EQ(e.fault(), "has the wrong storage class (" + e.found() + ")");
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with("database error: Invalid column type ")) << text;
      EXPECT_TRUE(text.ends_with(" at index: 0, name: stored")) << text;
      EXPECT_FALSE(e.named());
      const WrongStorageClass renamed = e.renamed("row 7 is damaged");
      EXPECT_EQ(renamed.message(), "database error: row 7 is damaged");
      EXPECT_EQ(renamed.column(), "stored");
      EXPECT_EQ(renamed.found(), e.found());
      EXPECT_TRUE(renamed.named());
    }
  }
}

TEST(StatementTest, NullIsWrongWhereAValueBelongsAndNoneForTheOptionalReads) {
  Connection conn = Connection::open(":memory:");
  Statement st = conn.prepare("SELECT NULL AS v, x'0102' AS b, 'abc' AS t, 2 AS i");
  ASSERT_TRUE(st.step());
  try {
    st.checked_text(0);
    ADD_FAILURE() << "NULL read as text";
  } catch (const WrongStorageClass& e) {
    EXPECT_EQ(e.found(), "Null");
    EXPECT_EQ(e.message(), "database error: Invalid column type Null at index: 0, name: v");
  }
  EXPECT_EQ(st.checked_opt_text(0), std::nullopt);
  EXPECT_EQ(st.checked_opt_blob_view(0), std::nullopt);
  const std::optional<std::span<const uint8_t>> bytes = st.checked_opt_blob_view(1);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(st.column_text_view(2), "abc");
  EXPECT_EQ(st.checked_double(3), 2.0);  // an integer widens
}

// A text of the right class whose bytes are not UTF-8 is damage alike: the
// same error type, naming the column and where the text goes wrong, with
// the fault a damaged row's message takes up.
TEST(StatementTest, ATextThatIsNotUtf8IsIllFormed) {
  Connection conn = Connection::open(":memory:");
  Statement st = conn.prepare(
      "SELECT CAST(x'61C1' AS TEXT) AS bad, 'caf\xc3\xa9' AS good, "
      "CAST(x'30313233343536373839ED' AS TEXT) AS late");
  ASSERT_TRUE(st.step());
  for (const auto& [col, offset] : {std::pair(0, 1), std::pair(2, 10)}) {
    for (const auto& read : {std::function<void()>([&, col = col] { st.checked_text(col); }),
                             std::function<void()>([&, col = col] { st.checked_opt_text(col); })}) {
      try {
        read();
        ADD_FAILURE() << "ill-formed text read at " << col;
      } catch (const WrongStorageClass& e) {
        const std::string fault =
            "is not valid UTF-8 (an ill-formed sequence at byte " + std::to_string(offset) + ")";
        EXPECT_EQ(e.found(), "Text");
        EXPECT_EQ(e.fault(), fault);
        EXPECT_EQ(e.message(), "database error: Ill-formed value: " + e.column() + " " + fault);
        EXPECT_FALSE(e.named());
        EXPECT_EQ(e.renamed("row 7 is damaged").fault(), fault);
      }
    }
  }
  EXPECT_EQ(st.checked_text(1), "caf\xc3\xa9");
}

// How SQLite stood before the engine's first open in a process.
enum class HostStart { kNothing, kStartedIdle, kStartedWithConnection, kThreadInside };

// A thread of the host held inside SQLite (in sqlite3_sleep, which holds no
// memory of SQLite's), through the host's file system's sleep, until
// released.
struct HeldThread {
  static inline std::mutex mu;
  static inline std::condition_variable changed;
  static inline bool inside = false;
  static inline bool released = false;

  static int sleep(sqlite3_vfs*, int) {
    std::unique_lock lock(mu);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
    return 0;
  }
  static void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
};

// Exit codes of the child that opens a connection after `start`: 0 when
// SQLite counts no allocation after the open, 1 when it still counts them,
// 2 when the host's connection stopped working, 3 when the host's default
// file system or heap limit was lost.
[[noreturn]] void open_after(HostStart start) {
  sqlite3* host = nullptr;
  static sqlite3_vfs host_vfs;  // the library's own under another name
  if (start != HostStart::kNothing) {
    sqlite3_initialize();  // statistics on by default
    host_vfs = *sqlite3_vfs_find(nullptr);
    host_vfs.zName = "host-vfs";
    if (start == HostStart::kThreadInside) host_vfs.xSleep = &HeldThread::sleep;
    sqlite3_vfs_register(&host_vfs, 1);
    sqlite3_soft_heap_limit64(64 << 20);
  }
  if (start == HostStart::kStartedWithConnection) sqlite3_open(":memory:", &host);
  std::thread held;
  if (start == HostStart::kThreadInside) {
    held = std::thread([] { sqlite3_sleep(1); });
    std::unique_lock lock(HeldThread::mu);
    HeldThread::changed.wait(lock, [] { return HeldThread::inside; });
  }
  {
    Connection conn = Connection::open(":memory:");
    conn.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  }
  if (held.joinable()) {
    HeldThread::release();
    held.join();
  }
  const sqlite3_int64 before = sqlite3_memory_used();
  void* probe = sqlite3_malloc(64);
  const bool counted = sqlite3_memory_used() > before;
  sqlite3_free(probe);
  if (start != HostStart::kNothing &&
      (sqlite3_vfs_find(nullptr) != &host_vfs || sqlite3_soft_heap_limit64(-1) != (64 << 20))) {
    std::_Exit(3);
  }
  if (host != nullptr &&
      (sqlite3_exec(host, "CREATE TABLE h(x)", nullptr, nullptr, nullptr) != SQLITE_OK ||
       sqlite3_close(host) != SQLITE_OK)) {
    std::_Exit(2);
  }
  std::_Exit(counted ? 1 : 0);
}

// SQLite's allocation statistics take a process-wide mutex on every
// allocation, which made a recall wait for a background commit on another
// connection. The first open turns them off, also when the host's sqlite3
// module started the library first and holds nothing (the host's default
// file system and heap limit outlive the restart); a library in use by the
// host is left as it is, and its connection keeps working; so is one that
// another thread may be inside (here: is, holding none of its memory), which
// a restart would pull from under it.
TEST(ConnectionTest, TheFirstOpenTurnsAllocationStatisticsOffUnlessTheLibraryIsInUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the first open
  const struct {
    const char* name;
    HostStart start;
    int exit_code;
  } cases[] = {
      {"nothing started", HostStart::kNothing, 0},
      {"started by the host, idle", HostStart::kStartedIdle, 0},
      {"a connection of the host open", HostStart::kStartedWithConnection, 1},
      {"started by the host, another thread inside", HostStart::kThreadInside, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(open_after(c.start), ::testing::ExitedWithCode(c.exit_code), "");
  }
}

}  // namespace
}  // namespace vexlordb
