#include "engine/drain.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/subsystems.h"

namespace vexlordb {
namespace {

using namespace std::chrono_literals;
using testing::query_int;
using testing::queue_pending;

// Handlers of test-only entry types. Their behaviour is steered through
// these counters and flags.
struct TestHandlers {
  std::atomic<int> prepared{0};
  std::atomic<int> written{0};
  std::atomic<int> published{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> defer{false};
  // Run in prepare, after the entry was read (to race another writer).
  std::function<void(const PendingEntry&)> during_prepare;
};
TestHandlers g_handlers;

class CountingApplication : public PendingApplication {
 public:
  void write(Connection& conn) override {
    conn.execute("INSERT INTO meta (key, value) VALUES ('test.written', '1') ON CONFLICT(key) DO "
                 "UPDATE SET value = value + 1");
    ++g_handlers.written;
  }
  void publish() override { ++g_handlers.published; }
};

std::unique_ptr<PendingApplication> prepare_counted(VexlorDB&, const PendingEntry& entry) {
  ++g_handlers.prepared;
  if (g_handlers.during_prepare) g_handlers.during_prepare(entry);
  if (g_handlers.fail) throw VexlorDbError::InvalidInput("test failure");
  if (g_handlers.defer) return nullptr;
  return std::make_unique<CountingApplication>();
}

// Writes a row, then fails: its savepoint must take the row back with it.
class FailingWrite : public PendingApplication {
 public:
  void write(Connection& conn) override {
    VexlorDB::put_meta(conn, "test.half_written", "1");
    throw VexlorDbError::InvalidInput("write failed half way");
  }
};

std::unique_ptr<PendingApplication> prepare_failing_write(VexlorDB&, const PendingEntry&) {
  return std::make_unique<FailingWrite>();
}

const subsystems::RegisterPendingHandler kFailingWrite({.op_type = "test.failing_write",
                                                        .prepare = &prepare_failing_write,
                                                        .failure_message = "test write failed"});

const subsystems::RegisterPendingHandler kCounted(
    {.op_type = "test.counted", .prepare = &prepare_counted, .failure_message = "test entry failed"});

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_handlers.prepared = g_handlers.written = g_handlers.published = 0;
    g_handlers.fail = g_handlers.defer = false;
    g_handlers.during_prepare = nullptr;
    db_ = VexlorDB::open(":memory:", 8);
  }
  void TearDown() override { g_handlers.during_prepare = nullptr; }
  std::string counted() { return queue_pending(*db_, "test.counted", nlohmann::json::object()); }
  bool applied(const std::string& op) {
    return query_int(*db_, "SELECT applied FROM oplog WHERE op_id = '" + op + "'") == 1;
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(DrainTest, EntriesAreAppliedOnceAndTheCountFollows) {
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  std::string a = counted();
  std::string b = counted();
  EXPECT_EQ(db_->pending_ops(), 2u);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 2u);
  EXPECT_TRUE(applied(a));
  EXPECT_TRUE(applied(b));
  EXPECT_EQ(db_->pending_ops(), 0u);
  EXPECT_EQ(g_handlers.published, 2);
  EXPECT_EQ(query_int(*db_, "SELECT value FROM meta WHERE key = 'test.written'"), 2);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
}

// A pass that finds nothing new touches no connection: it returns while
// another thread holds the writer (which is the only connection of an
// in-memory database).
TEST_F(DrainTest, IdlePassRestsWithoutTouchingTheDatabase) {
  for (int i = 0; i < 100; ++i) queue_pending(*db_, "test.unhandled", nlohmann::json::object());
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);  // reads the first page
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);  // and the rest
  std::promise<void> holding, release;
  std::thread holder([&] {
    ConnectionGuard c = db_->writer();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto pass = std::async(std::launch::async, [&] { return db_->apply_pending_ops_once(64); });
  const bool returned = pass.wait_for(2s) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(returned) << "an idle pass waited for the database";
  EXPECT_EQ(pass.get(), 0u);
}

// Entries no handler applies stay pending, are read once, and never stall
// the entries behind them.
TEST_F(DrainTest, UnhandledEntriesStayPendingAndAreReadOnce) {
  ScopedLogCapture logs;
  std::vector<std::string> stuck;
  for (int i = 0; i < 70; ++i) {
    stuck.push_back(queue_pending(*db_, i % 2 ? "riddle" : "mystery", nlohmann::json::object()));
  }
  std::string late = counted();
  size_t applied_total = 0;
  for (int i = 0; i < 3; ++i) applied_total += db_->apply_pending_ops_once(64);
  EXPECT_EQ(applied_total, 1u);
  EXPECT_TRUE(applied(late));
  for (const auto& op : stuck) EXPECT_FALSE(applied(op));
  const auto skipped = [&] {
    return logs.with_message("unknown op_type in pending oplog \u2014 skipping").size();
  };
  EXPECT_EQ(skipped(), 70u);
  // New entries are read from the position on, not from the start.
  counted();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(skipped(), 70u);
  // A rescan looks at everything again.
  db_->request_drain_rescan();
  EXPECT_EQ(db_->apply_pending_ops_once(64) + db_->apply_pending_ops_once(64), 0u);
  EXPECT_EQ(skipped(), 140u);
}

// Entries whose change was written with them (left pending by SQL of the
// host or by an older file) are marked applied without further work, so
// they leave the pending count that refuses queued writes.
TEST_F(DrainTest, EntriesWrittenWithTheirChangeAreMarkedApplied) {
  ScopedLogCapture logs;
  std::vector<std::string> ops;
  for (const char* type : {"forget", "relate", "correct", "consolidate"}) {
    ops.push_back(queue_pending(*db_, type, {{"rid", "r"}, {"src", "a"}, {"dst", "b"}}));
  }
  const int64_t memories = query_int(*db_, "SELECT COUNT(*) FROM memories");
  const int64_t claims = query_int(*db_, "SELECT COUNT(*) FROM claims");
  EXPECT_EQ(db_->pending_ops(), 4u);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 4u);
  for (const auto& op : ops) EXPECT_TRUE(applied(op));
  EXPECT_EQ(db_->pending_ops(), 0u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM claims"), claims);
  EXPECT_TRUE(logs.with_message("unknown op_type in pending oplog \u2014 skipping").empty());
}

// A failed or deferred entry stays pending and is retried when a rescan
// comes, not by every pass.
TEST_F(DrainTest, FailedAndDeferredEntriesWaitForTheirRetry) {
  ScopedLogCapture logs;
  g_handlers.fail = true;
  std::string op = counted();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  ASSERT_EQ(logs.with_message("test entry failed").size(), 1u);
  EXPECT_EQ(*logs.with_message("test entry failed")[0].field("error"),
            "invalid input: test failure");
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  EXPECT_EQ(g_handlers.prepared, 1) << "retried before its delay";
  g_handlers.fail = false;
  g_handlers.defer = true;
  db_->request_drain_rescan();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  EXPECT_EQ(g_handlers.prepared, 2);
  EXPECT_FALSE(applied(op));
  g_handlers.defer = false;
  db_->request_drain_rescan();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(op));
  EXPECT_EQ(g_handlers.written, 1);
}

// Entries of one pass share a transaction, each in its own savepoint: one
// whose write fails rolls back alone and stays pending; the others apply.
TEST_F(DrainTest, AFailingWriteRollsBackAloneInItsPass) {
  ScopedLogCapture logs;
  std::string before = counted();
  std::string failing = queue_pending(*db_, "test.failing_write", nlohmann::json::object());
  std::string after = counted();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 2u);
  EXPECT_TRUE(applied(before));
  EXPECT_TRUE(applied(after));
  EXPECT_FALSE(applied(failing));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM meta WHERE key = 'test.half_written'"), 0);
  EXPECT_EQ(query_int(*db_, "SELECT value FROM meta WHERE key = 'test.written'"), 2);
  EXPECT_EQ(logs.with_message("test write failed").size(), 1u);
  EXPECT_EQ(db_->pending_ops(), 1u);
}

// An entry applied by someone else between its read and its write (another
// process on the same file) is not applied again: its work is dropped.
TEST_F(DrainTest, EntryAppliedElsewhereMeanwhileIsDropped) {
  std::string op = counted();
  g_handlers.during_prepare = [&](const PendingEntry& entry) {
    ConnectionGuard c = db_->writer();
    c->execute("UPDATE oplog SET applied = 1 WHERE op_id = ?1", entry.op_id);
  };
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  EXPECT_EQ(g_handlers.written, 0);
  EXPECT_EQ(g_handlers.published, 0);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM meta WHERE key = 'test.written'"), 0);
  EXPECT_TRUE(applied(op));
}

// The entries given to apply_pending_ops_now are applied at once, on the
// caller's thread, others left pending; one that a pass is applying
// meanwhile is applied by whichever commits first, and only once.
TEST_F(DrainTest, ApplyNowAppliesTheGivenEntriesOnce) {
  const std::string a = counted();
  const std::string b = counted();
  auto entry = [&](const std::string& op) {
    ConnectionGuard c = db_->reader();
    Statement st = c->prepare(
        "SELECT op_id, op_type, payload, hlc, target_rid, rowid FROM oplog WHERE op_id = ?1");
    st.bind(1, op);
    EXPECT_TRUE(st.step());
    return pending_entry_at(st);
  };
  EXPECT_EQ(db_->apply_pending_ops_now({entry(a)}), 1u);
  EXPECT_TRUE(applied(a));
  EXPECT_FALSE(applied(b));
  EXPECT_EQ(db_->pending_ops(), 1u);
  EXPECT_EQ(db_->apply_pending_ops_now({entry(a)}), 0u);  // no longer pending
  EXPECT_EQ(g_handlers.published, 1);

  // A pass has claimed b and is preparing it when b is applied now.
  size_t applied_now = 0;
  g_handlers.during_prepare = [&](const PendingEntry& e) {
    if (g_handlers.prepared > 1) return;  // the application below prepares it too
    applied_now = db_->apply_pending_ops_now({entry(e.op_id)});
  };
  g_handlers.prepared = 0;
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  EXPECT_EQ(applied_now, 1u);
  EXPECT_TRUE(applied(b));
  EXPECT_EQ(g_handlers.written, 2);
  EXPECT_EQ(g_handlers.published, 2);
  EXPECT_EQ(query_int(*db_, "SELECT value FROM meta WHERE key = 'test.written'"), 2);
  EXPECT_EQ(db_->pending_ops(), 0u);
}

// Passes racing over the same entries apply each exactly once.
TEST_F(DrainTest, ConcurrentPassesApplyEachEntryOnce) {
  testing::TempDir dir;
  db_ = VexlorDB::open(dir.file("race.db"), 8);
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; ++i) counted();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int pass = 0; pass < 200 && db_->pending_ops() > 0; ++pass) {
        db_->apply_pending_ops_once(16);
        db_->request_drain_rescan();  // keep the passes overlapping
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_handlers.published, kEntries);
  EXPECT_EQ(query_int(*db_, "SELECT value FROM meta WHERE key = 'test.written'"), kEntries);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE applied = 0"), 0);
  EXPECT_EQ(db_->pending_ops(), 0u);
}

}  // namespace
}  // namespace vexlordb
