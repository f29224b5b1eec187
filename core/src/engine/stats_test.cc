#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

TEST(StatsTest, EmptyDatabase) {
  auto db = VexlorDB::open(":memory:", 8);
  Stats s = db->stats(std::nullopt);
  EXPECT_EQ(s.active_memories, 0);
  EXPECT_EQ(s.operations, 0);
  EXPECT_EQ(s.scoring_cache_entries, 0u);
  EXPECT_EQ(s.vec_index_entries, 0u);
  EXPECT_EQ(s.status_read_policy, "exclude_superseded");
  EXPECT_EQ(s.provenance_gate_mode, "enforce");
}

TEST(StatsTest, NamespaceNarrowsOnlyTheRecordCounts) {
  auto db = VexlorDB::open(":memory:", 8);
  {
    ConnectionGuard c = db->writer();
    c->exec(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
        "last_access, namespace, consolidation_status, storage_tier) VALUES "
        "('a', 'e', 't', 0, 0, 0.5, 1, 0, 'it''s', 'active', 'hot'), "
        "('b', 'e', 't', 0, 0, 0.5, 1, 0, 'it''s', 'tombstoned', 'cold'), "
        "('c', 'e', 't', 0, 0, 0.5, 1, 0, 'other', 'active', 'hot')");
  }
  db->log_op("note", std::nullopt, nlohmann::json::object());
  Stats all = db->stats(std::nullopt);
  Stats quoted = db->stats(std::string("it's"));
  EXPECT_EQ(all.active_memories, 2);
  EXPECT_EQ(quoted.active_memories, 1);
  EXPECT_EQ(quoted.tombstoned_memories, 1);
  EXPECT_EQ(quoted.archived_memories, 1);  // tombstoned and cold count in both
  EXPECT_EQ(quoted.operations, all.operations);
  EXPECT_EQ(quoted.operations, 1);
}

}  // namespace
}  // namespace vexlordb
