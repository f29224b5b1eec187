#include "engine/connections.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(ConnectionsTest, ReadersAreSpreadAndWaitWhenAllAreBusy) {
  testing::TempDir dir;
  std::string path = dir.file("pool.db");
  ConnectionPool pool(Connection::open(path, kOpenFlags), open_readers(path, 4));
  // Four readers at cursor positions 0..3 get four different connections.
  std::vector<std::optional<ConnectionGuard>> held;
  std::set<sqlite3*> distinct;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(pool.reader());
    distinct.insert(held.back()->get().handle());
  }
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_FALSE(distinct.count(pool.writer()->handle()));

  // A fifth reader starting at slot 0 passes over busy slots to a free one.
  sqlite3* slot2 = held[2]->get().handle();
  held[2].reset();
  held.emplace_back(pool.reader());
  EXPECT_EQ(held.back()->get().handle(), slot2);

  // With every slot busy the next reader (start slot 1) waits for a release.
  sqlite3* slot1 = held[1]->get().handle();
  auto waiting = std::async(std::launch::async, [&] { return pool.reader()->handle(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  held[1].reset();
  EXPECT_EQ(waiting.get(), slot1);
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
