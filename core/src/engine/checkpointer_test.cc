#include "engine/checkpointer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/connections.h"
#include "engine/workers.h"

namespace vexlordb {
namespace {

using namespace std::chrono_literals;

// Writes entries until the log has grown past `frames` since the start.
void grow_log(VexlorDB& db, int frames) {
  const nlohmann::json payload = {{"pad", std::string(3000, 'x')}};
  for (int written = 0; written < frames; written += 2) db.log_op("pad", std::nullopt, payload);
}

TEST(CheckpointerTest, TheBackgroundWorkerCheckpointsOffTheWritersPath) {
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("wal.db"), 8);
  ASSERT_NE(db->checkpointer(), nullptr);
  auto guards = workers::spawn_all_workers(db, 1);
  grow_log(*db, WalCheckpointer::kBackgroundFrames + 200);
  bool checkpointed = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !checkpointed && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
    checkpointed = db->checkpointer()->frames() < WalCheckpointer::kBackgroundFrames;
  }
  EXPECT_TRUE(checkpointed);
}

// Without a worker the committing writer checkpoints itself once the log
// reaches the foreground threshold, so the log stays bounded.
TEST(CheckpointerTest, WithoutAWorkerTheLogStaysBounded) {
  testing::TempDir dir;
  const std::string path = dir.file("bounded.db");
  auto db = VexlorDB::open(path, 8);
  grow_log(*db, WalCheckpointer::kForegroundFrames + 2000);
  EXPECT_LT(db->checkpointer()->frames(), WalCheckpointer::kForegroundFrames);
  // The log file is reused from its start after a complete checkpoint.
  EXPECT_LT(std::filesystem::file_size(path + "-wal"),
            static_cast<uintmax_t>(WalCheckpointer::kForegroundFrames + 200) * 4120);
}

// Readers of other connections (as another process's would) that always
// hold some snapshot: each read transaction lasts a moment, but the next one
// starts before it ends. A PASSIVE checkpoint then never lets the log start
// again from its beginning.
class OverlappingReaders {
 public:
  explicit OverlappingReaders(const std::string& path) {
    for (Connection& c : conns_) {
      c = Connection::open(path, kOpenFlags);
      c.exec(kReaderPragmas);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~OverlappingReaders() {
    stop_ = true;
    thread_.join();
  }
  int errors() const { return errors_.load(); }
  uint64_t reads() const { return reads_.load(); }

 private:
  void run() {
    size_t next = 0;
    bool open[2] = {false, false};
    while (!stop_) {
      try {
        Connection& c = conns_[next];
        c.exec("BEGIN");
        Statement st = c.prepare("SELECT value FROM meta LIMIT 1");
        st.step();
        open[next] = true;
        next = 1 - next;
        std::this_thread::sleep_for(1ms);
        if (open[next]) conns_[next].exec("COMMIT");
        open[next] = false;
        ++reads_;
      } catch (const VexlorDbError&) {
        ++errors_;
      }
    }
    for (size_t i = 0; i < 2; ++i) {
      if (open[i]) conns_[i].exec("COMMIT");
    }
  }

  Connection conns_[2];
  std::atomic<bool> stop_{false};
  std::atomic<int> errors_{0};
  std::atomic<uint64_t> reads_{0};
  std::thread thread_;
};

// The log's file stays bounded while readers elsewhere always hold a
// snapshot, and neither the writes nor the reads fail busy meanwhile. (A
// log that never started again would grow past 49,000 frames here.)
TEST(CheckpointerTest, TheLogStaysBoundedUnderReadersThatNeverAllLetGo) {
  constexpr uintmax_t kFrameBytes = 4096 + 24;
  for (const bool with_worker : {true, false}) {
    SCOPED_TRACE(with_worker ? "background worker" : "committing writer");
    testing::TempDir dir;
    const std::string path = dir.file("shared.db");
    auto db = VexlorDB::open(path, 8);
    std::unique_ptr<workers::AllWorkerGuards> guards;
    if (with_worker) guards = workers::spawn_all_workers(db, 1);
    OverlappingReaders readers(path);
    const nlohmann::json payload = {{"pad", std::string(40000, 'x')}};  // about ten frames
    uintmax_t largest = 0;
    for (int written = 0; written < 6 * WalCheckpointer::kForegroundFrames; written += 10) {
      db->log_op("pad", std::nullopt, payload);
      if (written % 500 == 0) {
        largest = std::max(largest, std::filesystem::file_size(path + "-wal"));
      }
    }
    EXPECT_GT(db->checkpointer()->restarts(), 0u);
    EXPECT_LT(largest, 3 * WalCheckpointer::kForegroundFrames * kFrameBytes);
    EXPECT_EQ(readers.errors(), 0);
    EXPECT_GT(readers.reads(), 0u);
    guards.reset();
  }
}

// ":memory:" keeps a log among the process's memory files, which the
// checkpointer bounds as a file's; SQLite's own in-memory forms keep none.
TEST(CheckpointerTest, OnlyDatabasesWithALogHaveOne) {
  EXPECT_NE(VexlorDB::open(":memory:", 8)->checkpointer(), nullptr);
  for (const char* path : {"file::memory:", "file:vexlordb-checkpoint-test?mode=memory"}) {
    EXPECT_EQ(VexlorDB::open(path, 8)->checkpointer(), nullptr) << path;
  }
}

}  // namespace
}  // namespace vexlordb
