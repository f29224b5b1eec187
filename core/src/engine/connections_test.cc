#include "engine/connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/test_util.h"

namespace vexlordb {
namespace {

TEST(ConnectionsTest, InMemoryForms) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    bool in_memory;
  };
  const std::vector<Case> cases = {
      {":memory:", true},
      {"file::memory:", true},
      {"file::memory:?cache=shared", true},
      {"file:named?mode=memory&cache=shared", true},
      {dir.file("real.db"), false},
      {"file:" + dir.file("uri.db"), false},
  };
  for (const auto& c : cases) {
    Connection conn = Connection::open(c.path, kOpenFlags);
    EXPECT_EQ(is_in_memory(c.path, conn), c.in_memory) << c.path;
  }
}

std::vector<Connection> open_readers(const std::string& path, int n) {
  std::vector<Connection> out;
  for (int i = 0; i < n; ++i) out.push_back(Connection::open(path, kOpenFlags));
  return out;
}

TEST(ConnectionsTest, EmptyPoolReadsThroughTheWriter) {
  ConnectionPool pool(Connection::open(":memory:", kOpenFlags), {});
  sqlite3* writer = pool.writer()->handle();
  EXPECT_EQ(pool.reader()->handle(), writer);
}

// Holds one reader on a thread of its own (a thread holds one connection at
// most) until released.
class HeldReader {
 public:
  explicit HeldReader(ConnectionPool& pool) {
    thread_ = std::thread([this, &pool] {
      ConnectionGuard guard = pool.reader();
      handle_.set_value(guard->handle());
      release_.get_future().wait();
    });
    handle = handle_.get_future().get();
  }
  ~HeldReader() {
    release_.set_value();
    thread_.join();
  }
  sqlite3* handle = nullptr;

 private:
  std::promise<sqlite3*> handle_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(ConnectionsTest, ReadersAreSpreadAndWaitWhenAllAreBusy) {
  testing::TempDir dir;
  std::string path = dir.file("pool.db");
  ConnectionPool pool(Connection::open(path, kOpenFlags), open_readers(path, 4));
  // Four readers at cursor positions 0..3 get four different connections.
  std::vector<std::unique_ptr<HeldReader>> held;
  std::set<sqlite3*> distinct;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HeldReader>(pool));
    distinct.insert(held.back()->handle);
  }
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_FALSE(distinct.count(pool.writer()->handle()));

  // A fifth reader starting at slot 0 passes over busy slots to a free one.
  sqlite3* slot2 = held[2]->handle;
  held[2].reset();
  held.push_back(std::make_unique<HeldReader>(pool));
  EXPECT_EQ(held.back()->handle, slot2);

  // With every slot busy the next reader (start slot 1) waits for a release.
  sqlite3* slot1 = held[1]->handle;
  auto waiting = std::async(std::launch::async, [&] { return pool.reader()->handle(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  held[1].reset();
  EXPECT_EQ(waiting.get(), slot1);
}

// A thread's reads keep to the connection its last read used while it is
// free (its page cache holds what the thread reads), and move on when
// another thread holds it.
TEST(ConnectionsTest, AThreadKeepsToItsLastFreeReader) {
  testing::TempDir dir;
  std::string path = dir.file("sticky.db");
  ConnectionPool pool(Connection::open(path, kOpenFlags), open_readers(path, 4));
  sqlite3* first = pool.reader()->handle();  // cursor slot 0
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.reader()->handle(), first);
  // Four new threads take cursor slots 1, 2, 3 and 0: all busy.
  std::vector<std::unique_ptr<HeldReader>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<HeldReader>(pool));
  ASSERT_EQ(held[3]->handle, first);
  // Its own slot held elsewhere, the thread moves on to the next free one
  // and keeps to that.
  sqlite3* slot1 = held[0]->handle;
  held[0].reset();
  EXPECT_EQ(pool.reader()->handle(), slot1);
  held.clear();
  EXPECT_EQ(pool.reader()->handle(), slot1);
}

// A pool a forked child inherits is abandoned, not closed: the child takes
// no mutex (the parent may hold one at the fork) and leaves the parent's
// write-ahead log alone.
TEST(ConnectionsTest, InheritedPoolIsAbandonedInAForkedChild) {
  testing::TempDir dir;
  const std::string path = dir.file("fork.db");
  ConnectionPool pool(Connection::open(path, kOpenFlags), open_readers(path, 2));
  {
    ConnectionGuard w = pool.writer();
    w->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x); "
            "INSERT INTO t VALUES (1)");
  }
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  std::optional<std::string> child;
  {
    ConnectionGuard held = pool.writer();  // held across the fork
    child = testing::run_forked([&] {
      pool.close();
      return std::string(pool.closed() ? "abandoned" : "open");
    });
  }
  EXPECT_EQ(child.value_or("failed"), "abandoned");
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  ConnectionGuard w = pool.writer();
  Statement st = w->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 1);
}

TEST(ConnectionsTest, GuardsFailAfterClose) {
  ConnectionPool pool(Connection::open(":memory:", kOpenFlags), {});
  pool.close();
  EXPECT_THROW(pool.writer(), VexlorDbError);
  EXPECT_THROW(pool.reader(), VexlorDbError);
  pool.close();  // idempotent
}

}  // namespace
}  // namespace vexlordb
