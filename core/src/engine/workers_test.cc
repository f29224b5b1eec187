#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "engine/compactor.h"
#include "engine/engine_test_support.h"
#include "engine/workers.h"

namespace vexlordb {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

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
    const std::vector<std::string> expected = {"vexlordb-checkp", "vexlordb-compac",
                                               "vexlordb-materi", "vexlordb-materi"};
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
  // The list is empty as soon as the entries are sealed, before the new
  // cold index is installed: wait for the installed index itself.
  EXPECT_TRUE(eventually([&] { return delta->cold()->live_count() == 3u; }));
  EXPECT_EQ(delta->delta_len(), 0u);
}

// A stop ends a long fold of the compactor between two of its steps: the
// thread ends without folding the rest, which stays in the list, served.
TEST(WorkersTest, AStopEndsALongFoldBetweenSteps) {
  testing::ScopedEnv max("VEXLORDB_DELTA_MAX", "4");
  auto db = VexlorDB::open(":memory:", 8);
  auto delta = db->search_state()->delta;
  delta->set_fold_step(4);
  auto stop = std::make_shared<workers::StopSignal>();
  std::atomic<int> steps{0};
  delta->set_after_step_hook_for_testing([&] {
    ++steps;
    while (!stop->requested()) std::this_thread::sleep_for(1ms);
  });
  std::vector<std::string> rids;
  std::vector<std::vector<float>> vectors;
  for (uint64_t i = 1; i <= 40; ++i) {
    std::vector<float> v(8, 0.0f);
    v[i % 8] = static_cast<float>(i);
    rids.emplace_back("r");
    rids.back() += std::to_string(i);
    vectors.push_back(v);
    delta->append_inner(rids.back(), v, i, /*published=*/true);
  }
  std::thread compactor([weak = std::weak_ptr<VexlorDB>(db), stop] {
    workers::compactor_loop(weak, stop);
  });
  EXPECT_TRUE(eventually([&] { return steps.load() == 1; }));
  stop->request();
  compactor.join();
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(delta->cold()->live_count(), 8u);  // the step installed, and the one linked after it
  EXPECT_EQ(delta->delta_len(), 32u);
  EXPECT_EQ(delta->vectors_of(rids), vectors);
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

// What a drained workload leaves behind, for comparing runs.
struct DrainedCounts {
  int64_t memories, links, mentions, applied;
  uint64_t vec_index_entries, visible_seq;
  bool operator==(const DrainedCounts&) const = default;
};

// The same queued workload drained by every worker at once and by one
// serial pass after another ends in the same state: each entry is applied
// exactly once (two records for one rid, several post-record entries for
// one memory included).
TEST(WorkersTest, AllWorkersApplyEachEntryExactlyOnce) {
  testing::ScopedEnv max("VEXLORDB_DELTA_MAX", "100000");
  testing::ScopedEnv age("VEXLORDB_MAX_DIRTY_AGE_SECS", "3600");
  auto run = [](bool in_parallel) {
    testing::TempDir dir;
    auto db = VexlorDB::open(dir.file("exactly-once.db"), 8);
    db->set_embedder(std::make_shared<testing::FakeEmbedder>(8));
    for (int i = 0; i < 150; ++i) {
      std::string rid = "r";  // not "r" + ...: GCC 12 warns wrongly of an overlap there
      rid += std::to_string(i);
      testing::queue_record(*db, {{"rid", rid}, {"text", "first " + rid}});
      testing::queue_record(*db, {{"rid", rid}, {"text", "second " + rid}});
      testing::queue_pending(*db, "materialize_record_post",
                             {{"rid", rid}, {"text", "Alice Smith met Acme Corp about " + rid}});
      if (i % 3 == 0) {
        testing::queue_pending(*db, "materialize_record_with_rid_post",
                               {{"rid", rid}, {"was_new_row", true}, {"extracted_entities", {"Rust"}}});
      }
    }
    if (in_parallel) {
      auto guards = workers::spawn_all_workers(db, 6);
      EXPECT_TRUE(eventually([&] { return db->pending_ops() == 0; }));
    } else {
      while (db->apply_pending_ops_once(64) > 0) {
      }
    }
    return DrainedCounts{
        testing::query_int(*db, "SELECT COUNT(*) FROM memories"),
        testing::query_int(*db, "SELECT COUNT(*) FROM memory_entities"),
        testing::query_int(*db, "SELECT SUM(mention_count) FROM entities"),
        testing::query_int(*db, "SELECT COUNT(*) FROM oplog WHERE applied = 1"),
        db->stats(std::nullopt).vec_index_entries,
        db->visible_seq("default").value_or(0)};
  };
  const DrainedCounts serial = run(false);
  EXPECT_EQ(serial.memories, 150);
  EXPECT_EQ(serial.applied, 150 * 3 + 50);
  EXPECT_EQ(run(true), serial);
}

// A forked child drops the guards and the engine it inherited without
// joining threads that exist only in the parent or closing the parent's
// connections.
TEST(WorkersTest, ForkedChildDropsInheritedWorkersAndEngine) {
  if (testing::kForkWithThreadsHangsUnderAsan) GTEST_SKIP() << "fork with running threads";
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("fork.db"), 8);
  auto guards = workers::spawn_all_workers(db, 2);
  for (int round = 0; round < 5; ++round) {
    auto out = testing::run_forked([&] {
      guards.reset();
      db.reset();
      auto own = VexlorDB::open(dir.file("child-" + std::to_string(round) + ".db"), 8);
      own->log_op("child", std::nullopt, nlohmann::json::object());
      return std::string("ok");
    });
    EXPECT_EQ(out.value_or("failed"), "ok") << round;
  }
  db->log_op("parent", std::nullopt, nlohmann::json::object());
  EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'parent'"), 1);
}

}  // namespace
}  // namespace vexlordb
