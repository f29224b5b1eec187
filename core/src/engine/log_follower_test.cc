#include "engine/log_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/compression.h"
#include "base/ids.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "vector/delta_index.h"

namespace vexlordb {
namespace {

constexpr size_t kFollowerDim = 4;

std::vector<float> axis(size_t i) {
  std::vector<float> v(kFollowerDim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// Two engines on one file: `writer` commits, `follower` follows.
class LogFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("shared.db");
    writer_ = VexlorDB::open(path_, kFollowerDim);
    follower_ = VexlorDB::open(path_, kFollowerDim);
  }

  // A memory row and its entry, committed by `db` without touching its
  // in-memory state, the entry stamped with the oldest clock value (as an
  // entry applied from a peer may be).
  static void commit_memory(VexlorDB& db, const std::string& rid, std::vector<float> vector,
                            const std::string& status = "active") {
    db.write([&](Connection& c) {
      c.execute(
          "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
          "last_access, consolidation_status, storage_tier, metadata, namespace) VALUES (?1, "
          "'episodic', 'text of ' || ?1, ?2, 1, 1, 0.5, 1, ?3, 'hot', '{}', 'default')",
          rid, serialize_f32(vector), status);
      append_entry(c, "record", rid);
    });
  }
  static void append_entry(Connection& c, const std::string& op_type, const std::string& rid) {
    c.execute(
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, hlc, applied) VALUES "
        "(?1, ?2, 0, ?3, '{}', zeroblob(16), 1)",
        new_id(), op_type, rid);
  }

  static bool cached(VexlorDB& db, const std::string& rid) {
    return db.scoring_cache().with_read([&](const ScoringMap& m) { return m.contains(rid); });
  }
  static bool indexed(VexlorDB& db, const std::string& rid, const std::vector<float>& vector) {
    for (const VectorHit& hit : db.search_state()->delta->search(vector, 10)) {
      if (hit.rid == rid) return true;
    }
    return false;
  }
  static std::vector<std::string> entities_of(VexlorDB& db, const std::string& rid) {
    return db.with_graph_read([&](const GraphIndex& g) {
      std::vector<std::string> out;
      for (std::string_view name : g.entities_for_memory(rid)) out.emplace_back(name);
      return out;
    });
  }

  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<VexlorDB> writer_;
  std::shared_ptr<VexlorDB> follower_;
};

TEST_F(LogFollowerTest, RecordsLinksAndForgetsOfAnotherEngineReachIndexCacheAndGraph) {
  commit_memory(*writer_, "m1", axis(0));
  writer_->write([](Connection& c) {
    c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
              "VALUES ('alice', 'person', 1, 1, 3)");
    c.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'alice')");
  });
  EXPECT_FALSE(cached(*follower_, "m1"));

  follower_->follow_other_engines();
  EXPECT_TRUE(cached(*follower_, "m1"));
  EXPECT_TRUE(indexed(*follower_, "m1", axis(0)));
  EXPECT_EQ(entities_of(*follower_, "m1"), std::vector<std::string>{"alice"});

  writer_->write([](Connection& c) {
    c.execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'm1'");
    append_entry(c, "forget", "m1");
  });
  follower_->follow_other_engines();
  EXPECT_FALSE(cached(*follower_, "m1"));
  EXPECT_FALSE(indexed(*follower_, "m1", axis(0)));
  EXPECT_TRUE(entities_of(*follower_, "m1").empty());
}

// Runs of the follower's own rows between foreign ones are skipped: its own
// writes keep its state themselves. (These own rows deliberately left its
// caches alone, so following them would show.)
TEST_F(LogFollowerTest, OwnRowsAreSkippedAndForeignOnesAroundThemFollowed) {
  commit_memory(*writer_, "a1", axis(0));
  commit_memory(*follower_, "own1", axis(1));
  commit_memory(*writer_, "a2", axis(2));
  commit_memory(*follower_, "own2", axis(3));

  follower_->follow_other_engines();
  EXPECT_TRUE(cached(*follower_, "a1"));
  EXPECT_TRUE(cached(*follower_, "a2"));
  EXPECT_FALSE(cached(*follower_, "own1"));
  EXPECT_FALSE(cached(*follower_, "own2"));

  // And the other way round.
  writer_->follow_other_engines();
  EXPECT_TRUE(cached(*writer_, "own1"));
  EXPECT_TRUE(cached(*writer_, "own2"));
  EXPECT_FALSE(cached(*writer_, "a1"));

  // Nothing new: a second catch-up changes nothing.
  follower_->follow_other_engines();
  EXPECT_FALSE(cached(*follower_, "own1"));
}

// More foreign vectors than the delta index holds: it is folded on the way.
TEST_F(LogFollowerTest, ALongBacklogIsFollowedWhole) {
  const size_t count = follower_->search_state()->delta->capacity() + 20;
  writer_->write([&](Connection& c) {
    for (size_t i = 0; i < count; ++i) {
      const std::string rid = "bulk" + std::to_string(i);
      c.execute(
          "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
          "last_access, consolidation_status, storage_tier, metadata, namespace) VALUES (?1, "
          "'episodic', 't', ?2, 1, 1, 0.5, 1, 'active', 'hot', '{}', 'default')",
          rid, serialize_f32(axis(i % kFollowerDim)));
      append_entry(c, "record", rid);
    }
  });
  follower_->follow_other_engines();
  EXPECT_EQ(follower_->stats(std::nullopt).scoring_cache_entries, count);
  EXPECT_EQ(follower_->search_state()->delta->len(), count);
}

// An in-memory database has no other engine: nothing is followed or
// counted.
TEST(LogFollowerInMemoryTest, FollowsNothing) {
  auto db = VexlorDB::open(":memory:", kFollowerDim);
  db->write([](Connection& c) {
    c.execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload) VALUES "
              "('x', 'record', 0, 'nowhere', '{}')");
  });
  db->follow_other_engines();
  EXPECT_EQ(db->stats(std::nullopt).scoring_cache_entries, 0u);
}

}  // namespace
}  // namespace vexlordb
