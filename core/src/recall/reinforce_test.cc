/*
 * Checks reinforcement first as plain arithmetic on a half-life, then end to end against an
 * in-memory database, comparing the memory row, the scoring cache and the log entries. The
 * fixture's helpers follow the order production callers need: write the row and entry in a
 * transaction, then publish what was stored to the cache. Several tests deliberately let row and
 * cache disagree, to pin down which of the two wins.
 */
#include "recall/reinforce.h"

#include <gtest/gtest.h>

#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;
using testing::store_memory;

TEST(ReinforcedHalfLife, GrowsToTheCeilingAndNeverShrinks) {
  struct Case {
    double before;
    double after;
  };
  const Case cases[] = {
      {604800.0, 725760.0},       // one step of 1.2
      {725760.0, 870912.0},       // the second step
      {30'000'000.0, 31'536'000.0},  // capped, not 36,000,000
      {31'536'000.0, 31'536'000.0},  // at the ceiling
      {40'000'000.0, 40'000'000.0},  // above the ceiling: kept, never cut down
      {0.0, 0.0},
      {-5.0, -5.0},  // 1.2 x a negative value would be shorter
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(reinforced_half_life(c.before), c.after) << c.before;
  }
  // NaN needs its own check because it compares unequal even to itself, so the table's equality
  // test could not pass.
  EXPECT_TRUE(std::isnan(reinforced_half_life(std::nan(""))));
  // From seven days the ceiling is reached on the 22nd step.
  double h = 604800.0;
  // 604,800 x 1.2^21 is about 27.8 million, still under the ceiling; one more step would give
  // about 33.4 million and is capped.
  for (int i = 0; i < 21; ++i) h = reinforced_half_life(h);
  EXPECT_LT(h, kHalfLifeCeilingSecs);
  EXPECT_EQ(reinforced_half_life(h), kHalfLifeCeilingSecs);
}

class ReinforceTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // Changes the row, then reloads the cache from it, because growth starts from the cached
  // half-life. The rid must already have a row, since the loaded result is dereferenced unchecked.
  void set_half_life(const std::string& rid, double half_life) {
    db_->write([&](Connection& c) {
      c.execute("UPDATE memories SET half_life = ?1 WHERE rid = ?2", half_life, rid);
    });
    ConnectionGuard c = db_->writer();
    db_->cache_insert(rid, *load_scoring_row(*c, nullptr, rid));
  }
  std::optional<Reinforcement> run(const std::string& rid, double now) {
    std::optional<Reinforcement> done;
    db_->write([&](Connection& c) { done = reinforce(*db_, c, rid, now); });
    // Publishing waits until the write has returned, and is skipped when nothing was written.
    if (done) publish_reinforcement(*db_, std::span<const Reinforcement>(&*done, 1));
    return done;
  }
  double stored_half_life(const std::string& rid) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT half_life FROM memories WHERE rid = ?1");
    st.bind(1, rid);
    st.step();
    return st.column_double(0);
  }
  // Returns a copy, so the row stays usable after the cache's read access ends.
  std::optional<ScoringRow> cached(const std::string& rid) {
    return db_->scoring_cache().with_read([&](const ScoringMap& m) -> std::optional<ScoringRow> {
      auto it = m.find(rid);
      return it == m.end() ? std::nullopt : std::optional<ScoringRow>(it->second);
    });
  }
  int64_t entries() { return query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"); }

  std::shared_ptr<VexlorDB> db_;
};

// The second run grows what the first published: 604,800 to 725,760 to 870,912. Without the
// publish it would start from 604,800 again and stop at 725,760.
TEST_F(ReinforceTest, UpdatesRowCacheAndLogsALocalEntry) {
  store_memory(*db_, {.rid = "m1"});
  ASSERT_TRUE(run("m1", 1000.5));
  ASSERT_TRUE(run("m1", 2000.25));

  EXPECT_DOUBLE_EQ(stored_half_life("m1"), 870912.0);
  EXPECT_EQ(query_int(*db_, "SELECT access_count FROM memories WHERE rid = 'm1'"), 2);
  // The comparison is done in SQL because the helper returns an integer; 2000.25 is exact in
  // binary, so equality holds.
  EXPECT_EQ(query_int(*db_, "SELECT last_access = 2000.25 FROM memories WHERE rid = 'm1'"), 1);
  const ScoringRow row = *cached("m1");
  EXPECT_DOUBLE_EQ(row.half_life, 870912.0);
  EXPECT_EQ(row.access_count, 2);
  EXPECT_EQ(row.last_access, 2000.25);

  EXPECT_EQ(entries(), 2);
  ConnectionGuard c = db_->writer();
  Statement st = c->prepare(
      "SELECT payload FROM oplog WHERE op_type = 'reinforce' AND target_rid = 'm1' ORDER BY hlc "
      "DESC LIMIT 1");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0),
            R"({"half_life":870912.0,"last_access":2000.25,"local_only":true,"rid":"m1"})");
}

TEST_F(ReinforceTest, HalfLifeAboveTheCeilingIsKept) {
  store_memory(*db_, {.rid = "long"});
  set_half_life("long", 40'000'000.0);
  ASSERT_TRUE(run("long", 1.0));
  EXPECT_EQ(stored_half_life("long"), 40'000'000.0);
  EXPECT_EQ(cached("long")->half_life, 40'000'000.0);
}

TEST_F(ReinforceTest, StoredHalfLifeLongerThanTheCachedOneIsKept) {
  store_memory(*db_, {.rid = "m1"});
  db_->write([&](Connection& c) {
    c.execute("UPDATE memories SET half_life = 9000000.0 WHERE rid = 'm1'");
  });  // the cache still says seven days
  // The cached 604,800 grows to 725,760, MAX keeps the row's 9,000,000, and RETURNING carries that
  // value back to the cache.
  const std::optional<Reinforcement> done = run("m1", 1.0);
  ASSERT_TRUE(done);
  EXPECT_EQ(stored_half_life("m1"), 9'000'000.0);
  EXPECT_EQ(done->half_life, 9'000'000.0);
  EXPECT_EQ(cached("m1")->half_life, 9'000'000.0);  // cache follows the row
}

TEST_F(ReinforceTest, UncachedRowIsLeftAlone) {
  store_memory(*db_, {.rid = "cold"});
  set_half_life("cold", 2'000'000.0);
  db_->cache_remove("cold");

  // The cache lookup fails before any SQL runs, so neither the row nor the log changes.
  EXPECT_FALSE(run("cold", 1.0));
  EXPECT_EQ(stored_half_life("cold"), 2'000'000.0);  // not reset to seven days
  EXPECT_EQ(query_int(*db_, "SELECT access_count FROM memories WHERE rid = 'cold'"), 0);
  EXPECT_EQ(entries(), 0);
}

TEST_F(ReinforceTest, RidWithoutALocalRowWritesNoEntry) {
  db_->cache_insert("ghost", ScoringRow{.half_life = 604800.0});
  // "ghost" passes the cache lookup but its UPDATE matches no row; "never-seen" already stops at
  // the lookup.
  EXPECT_FALSE(run("ghost", 1.0));
  EXPECT_FALSE(run("never-seen", 1.0));
  EXPECT_EQ(entries(), 0);
  EXPECT_EQ(cached("ghost")->access_count, 0);
}

TEST_F(ReinforceTest, AccessCountSaturates) {
  store_memory(*db_, {.rid = "m1"});
  db_->write([&](Connection& c) {
    c.execute("UPDATE memories SET access_count = 9223372036854775807 WHERE rid = 'm1'");
  });
  ASSERT_TRUE(run("m1", 1.0));
  // SQLite turns an overflowing integer sum into a REAL, so the column's type is checked as well
  // as the count.
  EXPECT_EQ(query_int(*db_, "SELECT typeof(access_count) = 'integer' FROM memories"), 1);
  EXPECT_EQ(cached("m1")->access_count, INT64_MAX);
}

TEST_F(ReinforceTest, PublishSkipsRowsTheCacheDropped) {
  // Publishing updates existing cache rows only, so a memory dropped in the meantime does not
  // reappear.
  publish_reinforcement(*db_, std::vector<Reinforcement>{{"gone", 1.0, 2.0, 3}});
  EXPECT_FALSE(cached("gone"));
}

}  // namespace
}  // namespace vexlordb::recall
