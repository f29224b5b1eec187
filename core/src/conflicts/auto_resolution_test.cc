#include "conflicts/auto_resolution.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/strings.h"
#include "conflicts/conflict_store.h"
#include "conflicts/resolution.h"
#include "engine/engine_test_support.h"
#include "memories/memory.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::query_int;
using testing::store_memory;

class AutoResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void memory(const std::string& rid, double created_at, const std::string& status = "active") {
    store_memory(*db_, {.rid = rid, .status = status, .created_at = created_at});
  }
  void put_conflict(const std::string& id, const std::string& a, const std::string& b,
                    const std::string& type = "temporal", const std::string& priority = "low",
                    double detected_at = 1.0) {
    db_->write([&](Connection& conn) {
      conn.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
          "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, 'me', 'why', x'00', 'me')",
          id, type, priority, a, b, detected_at);
    });
  }
  std::string status_of(const std::string& rid) {
    return memories::get_untracked(*db_, rid)->consolidation_status;
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(AutoResolutionTest, EmptyStore) {
  const ConflictBurndownReport r = auto_resolve_conflicts(*db_, true);
  EXPECT_EQ(r, (ConflictBurndownReport{.dry_run = true}));
  EXPECT_EQ(r.serialize(),
            R"({"dry_run":true,"open_before":0,"auto_resolved":0,"routed_to_operator":0,)"
            R"("sample_resolved":[],"errors":[]})");
}

TEST_F(AutoResolutionTest, RoutesWhatIsNotPlainlySettled) {
  memory("old", 100);
  memory("new", 200);
  memory("dead", 300, "tombstoned");
  put_conflict("critical", "old", "new", "identity_fact", "critical");
  put_conflict("high", "old", "new", "temporal", "high");
  put_conflict("kind", "old", "new", "identity_fact", "low");
  // Two memories that share an entity and differ in wording: nothing says
  // the older one is wrong.
  put_conflict("minor", "old", "new", "minor", "low");
  put_conflict("missing", "old", "ghost");
  put_conflict("forgotten", "old", "dead");
  for (bool dry_run : {true, false}) {
    const ConflictBurndownReport r = auto_resolve_conflicts(*db_, dry_run);
    EXPECT_EQ(r, (ConflictBurndownReport{.dry_run = dry_run, .open_before = 6,
                                         .routed_to_operator = 6}));
  }
  EXPECT_EQ(status_of("old"), "active");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), 6);
}

// A conflict of a memory with itself (earlier builds filed some) is
// dismissed whatever its kind, through the logged dismissal, so replicas
// close it too; no memory changes.
TEST_F(AutoResolutionTest, ASelfConflictIsDismissed) {
  memory("m", 100);
  put_conflict("critical", "m", "m", "identity_fact", "critical", 2);
  put_conflict("low", "m", "m", "minor", "low", 1);
  const ConflictBurndownReport dry = auto_resolve_conflicts(*db_, true);
  EXPECT_EQ(dry, (ConflictBurndownReport{.dry_run = true, .open_before = 2, .auto_resolved = 2,
                                         .sample_resolved = {"critical", "low"}}));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), 2);

  const ConflictBurndownReport real = auto_resolve_conflicts(*db_, false);
  EXPECT_EQ(real, (ConflictBurndownReport{.open_before = 2, .auto_resolved = 2,
                                          .sample_resolved = {"critical", "low"}}));
  for (const char* id : {"critical", "low"}) {
    const Conflict c = *get_conflict(*db_, id);
    EXPECT_EQ(c.status, "dismissed");
    EXPECT_EQ(c.strategy, "keep_both");
    EXPECT_EQ(c.resolution_note, std::string(kSelfConflictNote));
  }
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve'"), 2);
  EXPECT_EQ(status_of("m"), "active");
}

TEST_F(AutoResolutionTest, NewerWins) {
  struct Case {
    double a_created, b_created;
    std::string strategy, loser;
  };
  const Case cases[] = {{200, 100, "keep_a", "b"}, {100, 200, "keep_b", "a"},
                        {100, 100, "keep_a", "b"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.strategy + " " + std::to_string(k.a_created));
    SetUp();
    memory("a", k.a_created);
    memory("b", k.b_created);
    put_conflict("c", "a", "b", "preference", "medium");
    const ConflictBurndownReport r = auto_resolve_conflicts(*db_, false);
    EXPECT_EQ(r, (ConflictBurndownReport{.open_before = 1, .auto_resolved = 1,
                                         .sample_resolved = {"c"}}));
    const Conflict c = *get_conflict(*db_, "c");
    EXPECT_EQ(c.strategy, k.strategy);
    EXPECT_EQ(c.resolution_note, kAutoResolveNote);
    EXPECT_EQ(status_of(k.loser), "tombstoned");
  }
}

TEST_F(AutoResolutionTest, SixtyConflictsSampleFiftyAndNeverForgetBothSides) {
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    memory("old" + n, 100 + i);
    memory("new" + n, 1000 + i);
    put_conflict("c" + n, "old" + n, "new" + n, "temporal", "low", i);
  }
  // A chain: "bottom" loses to "mid" first (the older detection is taken
  // first), then "mid" to "top": the chain settles as it was told, "top"
  // holding, and no side is left open beside a forgotten one.
  memory("bottom", 10);
  memory("mid", 20);
  memory("top", 30);
  put_conflict("first", "mid", "top", "temporal", "low", 1000);
  put_conflict("second", "bottom", "mid", "preference", "low", 999);

  const ConflictBurndownReport dry = auto_resolve_conflicts(*db_, true);
  EXPECT_EQ(dry.auto_resolved, 62u);
  EXPECT_EQ(dry.routed_to_operator, 0u);
  EXPECT_EQ(dry.sample_resolved.size(), 50u);
  EXPECT_EQ(auto_resolve_conflicts(*db_, true), dry);

  const ConflictBurndownReport real = auto_resolve_conflicts(*db_, false);
  ConflictBurndownReport dry_as_real = dry;
  dry_as_real.dry_run = false;
  EXPECT_EQ(real, dry_as_real);
  EXPECT_EQ(real.open_before, 62u);
  EXPECT_EQ(real.auto_resolved, 62u);
  EXPECT_EQ(real.routed_to_operator, 0u);
  EXPECT_TRUE(real.errors.empty());
  EXPECT_EQ(real.sample_resolved.front(), "c0");
  EXPECT_EQ(status_of("old7"), "tombstoned");
  EXPECT_EQ(status_of("new7"), "active");
  EXPECT_EQ(status_of("bottom"), "tombstoned");
  EXPECT_EQ(status_of("mid"), "tombstoned");
  EXPECT_EQ(status_of("top"), "active");
  EXPECT_EQ(get_conflict(*db_, "second")->status, "resolved");

  const ConflictBurndownReport again = auto_resolve_conflicts(*db_, false);
  EXPECT_EQ(again, (ConflictBurndownReport{}));
}

// Conflicts that share a memory: what an earlier resolution forgets
// changes what the later ones find, and the dry run must say so.
TEST_F(AutoResolutionTest, ADryRunReportsExactlyWhatARealRunDoes) {
  struct Case {
    std::string name;
    // (conflict id, memory_a, memory_b), most recently detected first.
    std::vector<std::array<std::string, 3>> conflicts;
    uint64_t resolved;
  };
  const Case cases[] = {
      // Taken in the order they were told: "bottom" loses to "mid", then
      // "mid" to "top".
      {"chain", {{"c1", "mid", "top"}, {"c2", "bottom", "mid"}}, 2},
      // "bottom" loses the first taken and is gone for the other.
      {"shared loser", {{"c1", "bottom", "top"}, {"c2", "bottom", "mid"}}, 1},
      // "top" wins both: the winner is never forgotten.
      {"shared winner", {{"c1", "bottom", "top"}, {"c2", "mid", "top"}}, 2},
      {"disjoint", {{"c1", "bottom", "mid"}, {"c2", "top", "last"}}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    memory("bottom", 10);
    memory("mid", 20);
    memory("top", 30);
    memory("last", 40);
    double detected = 100;
    for (const auto& [id, a, b] : k.conflicts) put_conflict(id, a, b, "consolidation", "low", detected--);
    ConflictBurndownReport dry = auto_resolve_conflicts(*db_, true);
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), 2);
    const ConflictBurndownReport real = auto_resolve_conflicts(*db_, false);
    EXPECT_EQ(real.auto_resolved, k.resolved);
    EXPECT_TRUE(dry.dry_run);
    dry.dry_run = false;
    EXPECT_EQ(dry, real);
  }
}

}  // namespace
}  // namespace vexlordb::conflicts
