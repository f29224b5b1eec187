#include "engine/checkpointer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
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

TEST(CheckpointerTest, InMemoryDatabasesHaveNone) {
  auto db = VexlorDB::open(":memory:", 8);
  EXPECT_EQ(db->checkpointer(), nullptr);
}

}  // namespace
}  // namespace vexlordb
