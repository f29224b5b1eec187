/*
 * Exercises the maintenance cycle against in-memory stores, checking both the returned report and
 * the text stored from it. Most tests start from `all_off` and switch on just the steps they need,
 * so that an outcome can be tied to one step. Failures are provoked through real conditions: an
 * absent embedder, a dropped table, an SQL trigger that aborts the write. One test leaves the
 * report aside and measures the resident memory of the process around a cycle.
 */
#include "cognition/maintenance.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/strings.h"
#include "cognition/think.h"
#include "cognition/trigger_test_support.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb::cognition {
namespace {

using testing::exec;

// Clears every step flag and leaves the limits at their defaults. A new step that is on by default
// has to be cleared here too, or the tests that build on this would run it.
MaintenanceCycleConfig all_off() {
  MaintenanceCycleConfig c;
  c.run_think = c.burn_down_conflicts = c.prune_triggers = c.recalibrate_importance = false;
  c.backfill_entities = c.auto_relate = c.split_oversized = c.repair_artifacts = false;
  return c;
}

TEST(Maintenance, AllStepsOffStillStoresTheReport) {
  auto db = VexlorDB::open(":memory:", 8);
  EXPECT_FALSE(last_maintenance_cycle(*db));
  const MaintenanceCycleReport r = run_maintenance_cycle(*db, all_off());
  const std::string json = r.to_json();
  // Compares the whole text, so a renamed, added or reordered key fails here. `ran_at` goes
  // through the same formatter as in the report, since its value differs from run to run.
  EXPECT_EQ(json, str_cat("{\"ran_at\":", format_f64(r.ran_at),
                          ",\"think_consolidations\":null,\"think_conflicts_found\":null,"
                          "\"think_triggers_expired\":null,\"entities_linked\":null,"
                          "\"relations_upserted\":null,\"conflicts\":null,\"triggers\":null,"
                          "\"importance\":null,\"split\":null,\"repair\":null,\"errors\":[]}"));
  EXPECT_EQ(last_maintenance_cycle(*db), json);
}

TEST(Maintenance, TheDefaultsRunEverythingButSplitAndRepair) {
  auto db = VexlorDB::open(":memory:", 8);
  const MaintenanceCycleReport r = run_maintenance_cycle(*db, MaintenanceCycleConfig{});
  EXPECT_TRUE(r.errors.empty());
  // An empty optional does not equal `0u`, so these checks also prove that the steps ran on the
  // empty store.
  EXPECT_EQ(r.think_consolidations, 0u);
  EXPECT_EQ(r.think_conflicts_found, 0u);
  EXPECT_EQ(r.think_triggers_expired, 0u);
  EXPECT_EQ(r.entities_linked, 0u);
  EXPECT_EQ(r.relations_upserted, 0u);
  EXPECT_TRUE(r.conflicts && r.triggers && r.importance);
  EXPECT_FALSE(r.conflicts->dry_run);
  EXPECT_FALSE(r.split || r.repair);
  EXPECT_EQ(testing::query_text(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'"), "1");

  // The repair step fails without an embedder, so one is set before both optional steps are
  // switched on.
  db->set_embedder(std::make_shared<testing::FakeEmbedder>(8));
  MaintenanceCycleConfig heavy = all_off();
  heavy.split_oversized = heavy.repair_artifacts = true;
  const MaintenanceCycleReport h = run_maintenance_cycle(*db, heavy);
  ASSERT_TRUE(h.split && h.repair);
  EXPECT_NE(h.to_json().find(",\"split\":{\"dry_run\":false,\"episodes_scanned\":0,"),
            std::string::npos);
  // Without an embedder the repair step fails; the cycle still reports.
  auto bare = VexlorDB::open(":memory:", 8);
  // Leaves repair as the only enabled step, so the single expected error line can come from
  // nowhere else.
  heavy.split_oversized = false;
  const MaintenanceCycleReport failed = run_maintenance_cycle(*bare, heavy);
  EXPECT_EQ(failed.errors, std::vector<std::string>{str_cat("repair: ", VexlorDbError::NoEmbedder().message())});
  // The split step needs the embedder only for the facts it records: with
  // nothing to split it reports nothing wrong.
  MaintenanceCycleConfig split = all_off();
  split.split_oversized = true;
  const MaintenanceCycleReport nothing = run_maintenance_cycle(*bare, split);
  EXPECT_TRUE(nothing.errors.empty());
  ASSERT_TRUE(nothing.split);
  EXPECT_EQ(nothing.split->episodes_scanned, 0u);
}

// The backfill and auto-relate look only at what changed since their last
// pass and bring the graph index in step with what they write; nothing is
// rebuilt, so an entity row nothing links stays out of the index.
TEST(Maintenance, BackfillAndAutoRelateFollowWhatChanged) {
  auto db = VexlorDB::open(":memory:", 8);
  // Reads the node count and the Zed–Yan edge weights under one graph read, so both describe the
  // same state of the index.
  auto graph = [&] {
    return db->with_graph_read([](const GraphIndex& g) {
      return std::make_pair(g.node_count(), g.edge_weights("Zed", "Yan"));
    });
  };
  // The rows are inserted by plain SQL, which does not touch the graph index. No memory text names
  // "Orphan", so a rebuild would show up as a third node.
  for (const char* name : {"Zed", "Yan", "Orphan"}) {
    exec(*db,
         "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
         "(?1, 'person', 0, 0, 1)",
         std::string(name));
  }
  MaintenanceCycleConfig passes = all_off();
  passes.backfill_entities = passes.auto_relate = true;
  MaintenanceCycleReport r = run_maintenance_cycle(*db, passes);
  EXPECT_EQ(r.entities_linked, 0u);
  EXPECT_EQ(r.relations_upserted, 0u);
  // Three entity rows exist but no memory links them, so the index is still empty after both
  // passes.
  EXPECT_EQ(graph().first, 0u);

  testing::put_memory(*db, {.rid = "m1", .text = "Zed fixed the build with Yan"});
  r = run_maintenance_cycle(*db, passes);
  // The text of m1 names Zed and Yan, giving two memory-entity pairs; the two share one memory,
  // giving one relation and one edge of weight 0.1.
  EXPECT_EQ(r.entities_linked, 2u);
  EXPECT_EQ(r.relations_upserted, 1u);
  EXPECT_EQ(graph(), std::make_pair(size_t{2}, std::vector<float>{0.1f}));

  // Nothing changed: nothing matched, nothing written.
  r = run_maintenance_cycle(*db, passes);
  EXPECT_EQ(r.entities_linked, 0u);
  EXPECT_EQ(r.relations_upserted, 0u);
  testing::put_memory(*db, {.rid = "m2", .text = "Yan and Zed again"});
  r = run_maintenance_cycle(*db, passes);
  EXPECT_EQ(r.entities_linked, 2u);
  EXPECT_EQ(r.relations_upserted, 1u);
  // The names come in the opposite order in m2, yet the pair keeps a single edge: its weight goes
  // from 0.1 with one shared memory to 0.2 with two, and the node count stays at 2.
  EXPECT_EQ(graph(), std::make_pair(size_t{2}, std::vector<float>{0.2f}));
}

// Memory freed before or during a cycle does not stay resident after it: a
// think cycle and a maintenance cycle each give the free pages back.
TEST(Maintenance, TheCyclesGiveBackTheMemoryFreedBeforeThem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory their own way";
#endif
  // The second field of statm is the resident size in pages. If it cannot be read the result is 0,
  // and the comparison below then fails instead of passing by accident.
  auto resident = [] {
    long pages = 0, resident_pages = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident_pages) != 2) resident_pages = 0;
      std::fclose(f);
    }
    return static_cast<int64_t>(resident_pages) * sysconf(_SC_PAGESIZE);
  };
  constexpr int64_t kFreed = 64 << 20;
  auto db = VexlorDB::open(":memory:", 8);
  // The maintenance cycle runs with all steps off, so its drop in memory comes from the release at
  // its end and not from a step such as think.
  const std::function<void()> cycles[] = {
      [&] { think(*db, ThinkConfig{}); },
      [&] { run_maintenance_cycle(*db, all_off()); },
  };
  for (const auto& cycle : cycles) {
    // Small blocks, one in sixteen kept: the runs freed between them are
    // too short for the allocator to give back by itself.
    std::vector<void*> blocks, kept;
    // Makes 16,778 blocks and keeps 1,048 of them, the indexes 15, 31, 47 and so on. The other
    // 15,730 come to about 60 MiB once freed, in runs of 15 blocks or 60,000 bytes.
    for (int64_t made = 0; made < kFreed; made += 4000) {
      void* p = std::malloc(4000);
      // Writing to the block makes its pages resident; untouched pages would not count, and there
      // would be nothing to give back.
      std::memset(p, 1, 4000);
      (made / 4000 % 16 == 15 ? kept : blocks).push_back(p);
    }
    for (void* p : blocks) std::free(p);
    // Measured after the frees, so only what the cycle itself returns counts. The drop must exceed
    // 32 MiB, about half of what was freed, which leaves room for allocations made meanwhile. The
    // kept blocks are freed after the check, so that they still separate the runs during it.
    const int64_t before = resident();
    cycle();
    EXPECT_LT(resident(), before - kFreed / 2);
    for (void* p : kept) std::free(p);
  }
}

TEST(Maintenance, AFailingStepAddsItsLineAndLaterStepsRun) {
  auto db = VexlorDB::open(":memory:", 8);
  // Both the think step and the trigger pruning need this table, so one drop makes an early and a
  // later step fail, with working steps between and after them.
  exec(*db, "DROP TABLE trigger_log");
  ScopedLogCapture logs;
  const MaintenanceCycleReport r = run_maintenance_cycle(*db, MaintenanceCycleConfig{});
  ASSERT_EQ(r.errors.size(), 2u);
  // `rfind` with position 0 matches only at the start, so this tests the prefix and leaves the
  // database's own wording open. The indexes also check that errors come in step order.
  EXPECT_EQ(r.errors[0].rfind("think: ", 0), 0u);
  EXPECT_EQ(r.errors[1].rfind("triggers: ", 0), 0u);
  EXPECT_FALSE(r.think_consolidations || r.think_conflicts_found || r.think_triggers_expired);
  EXPECT_FALSE(r.triggers);
  EXPECT_TRUE(r.entities_linked && r.relations_upserted && r.conflicts && r.importance);
  const std::vector<LogEvent> done = logs.with_message("maintenance cycle complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "vexlordb::audit::maintenance");
  EXPECT_EQ(*done[0].field("errors"), "2");
  // A cycle with failed steps is stored like any other, error lines included.
  EXPECT_EQ(last_maintenance_cycle(*db), r.to_json());
}

TEST(Maintenance, AReportThatCannotBeStoredIsStillReturned) {
  auto db = VexlorDB::open(":memory:", 8);
  const MaintenanceCycleReport first = run_maintenance_cycle(*db, all_off());
  // Added after the first cycle has stored its report, so only the second store is refused.
  exec(*db,
       "CREATE TRIGGER no_meta BEFORE INSERT ON meta WHEN NEW.key = 'last_maintenance_cycle' "
       "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  const MaintenanceCycleReport second = run_maintenance_cycle(*db, all_off());
  // Storing is not a step, so its failure adds no error line, and the text of the first cycle
  // remains the one that is read back.
  EXPECT_TRUE(second.errors.empty());
  EXPECT_EQ(last_maintenance_cycle(*db), first.to_json());
}

}  // namespace
}  // namespace vexlordb::cognition
