#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/workers.h"

namespace vexlordb {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

// Names of this process's threads that start with "vexlordb-".
std::vector<std::string> engine_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("vexlordb-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WorkersTest, WorkerCountTable) {
  const std::vector<std::pair<size_t, size_t>> cases = {
      {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {8, 4}, {32, 16}, {64, 16}};
  for (auto [parallelism, workers] : cases) {
    EXPECT_EQ(workers::worker_count_for(parallelism), workers) << parallelism;
  }
  EXPECT_GE(workers::recommended_worker_count(), 2u);
}

TEST(WorkersTest, ThreadsAreNamedAndAllJoinedWhenTheGuardsGo) {
  ASSERT_TRUE(engine_thread_names().empty());
  auto db = VexlorDB::open(":memory:", 8);
  {
    auto guards = workers::spawn_all_workers(db, 2);
    // Named before the spawn returns; Linux keeps 15 bytes of a name.
    const std::vector<std::string> expected = {"vexlordb-compac", "vexlordb-materi",
                                               "vexlordb-materi"};
    EXPECT_EQ(engine_thread_names(), expected);
  }
  EXPECT_TRUE(engine_thread_names().empty());
}

TEST(WorkersTest, PendingEntryIsAppliedInTheBackground) {
  auto db = VexlorDB::open(":memory:", 8);
  db->set_embedder(std::make_shared<testing::FakeEmbedder>(8));
  auto guards = workers::spawn_all_workers(db, 2);
  std::string op = testing::queue_record(*db, {{"rid", "bg"}, {"text", "queued"}});
  EXPECT_TRUE(eventually([&] { return db->pending_ops() == 0; }));
  EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM memories WHERE rid = 'bg'"), 1);
}

TEST(WorkersTest, CompactorFoldsTheDeltaWhenDue) {
  testing::ScopedEnv max("VEXLORDB_DELTA_MAX", "4");
  auto db = VexlorDB::open(":memory:", 8);
  auto guards = workers::spawn_all_workers(db, 0);
  auto delta = db->search_state()->delta;
  for (uint64_t i = 1; i <= 3; ++i) {
    std::vector<float> v(8, static_cast<float>(i));
    v[0] = 1;
    std::string rid = "r";
    rid += std::to_string(i);
    delta->append_inner(rid, v, i, /*published=*/true);
  }
  EXPECT_TRUE(eventually([&] { return delta->delta_len() == 0; }));
  EXPECT_EQ(delta->cold()->live_count(), 3u);
}

TEST(WorkersTest, ThreadsEndOnceTheEngineIsGone) {
  auto db = VexlorDB::open(":memory:", 8);
  auto guards = workers::spawn_all_workers(db, 2);
  std::weak_ptr<VexlorDB> weak = db;
  db.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&] { return engine_thread_names().empty(); }));
}

TEST(WorkersTest, PassesRacingCloseFailWithoutTouchingTheConnection) {
  auto db = VexlorDB::open(":memory:", 8);
  auto guards = workers::spawn_all_workers(db, 4);
  std::this_thread::sleep_for(20ms);
  db->close();  // workers keep upgrading their weak references
  std::this_thread::sleep_for(250ms);
  db->request_drain_rescan();  // a pass that must read
  EXPECT_THROW(db->apply_pending_ops_once(64), VexlorDbError);
}

}  // namespace
}  // namespace vexlordb
