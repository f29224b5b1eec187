#include "recall/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"
#include "recall/bookkeeping.h"
#include "recall/impressions.h"
#include "recall/preference_episodes.h"
#include "recall/ranking_labels.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;
using testing::store_memory;

constexpr double kDay = 86400.0;
constexpr double kStart = 1.7e9;  // the injected clock's first day

RecallResult hit(std::string rid, double score) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  return r;
}

// Recalls that serve `per_recall` of `memories` memories in turn: each
// leaves its impressions and one reinforcement per hit.
void recall_many(VexlorDB& db, int memories, int recalls, int per_recall) {
  RecallQuery query({1.0f, 0.0f}, per_recall);
  for (int i = 0; i < recalls; ++i) {
    std::vector<RecallResult> served;
    for (int k = 0; k < per_recall; ++k) {
      served.push_back(hit(str_cat("m", (i * per_recall + k) % memories), 1.0 - k * 0.1));
    }
    record_recall_bookkeeping(db, served, query, 0);
    // Committed a batch at a time, as the workers do, so none is dropped.
    if ((i + 1) % BookkeepingQueue::kCommitBatch == 0) db.flush_deferred();
  }
  db.flush_deferred();
}

// One episode of `rids` made at `at`.
void episode_at(VexlorDB& db, double at, const std::vector<std::string>& rids) {
  ImpressionEpisode e;
  e.episode_id = str_cat("ep-", static_cast<int64_t>(at));
  e.logged_at = at;
  e.query_hash = "q";
  for (const std::string& rid : rids) e.rows.push_back(ImpressionRow{.rid = rid});
  db.write([&](Connection& c) { write_episode(c, e); });
}

int64_t impressions_of(VexlorDB& db, const std::string& rid) {
  return query_int(db, str_cat("SELECT COUNT(*) FROM recall_impressions WHERE rid = '", rid, "'"));
}

// The log holds about one reinforcement per memory however many recalls
// reinforced them, and what the memories' rows and the count of entries
// logged say stays as it was.
TEST(RetentionTest, RecallsLeaveAboutOneReinforcementPerMemory) {
  auto db = VexlorDB::open(":memory:", 8);
  constexpr int kMemories = 30;
  for (int i = 0; i < kMemories; ++i) store_memory(*db, {.rid = str_cat("m", i)});
  recall_many(*db, kMemories, 600, 5);
  const int64_t accesses = query_int(*db, "SELECT SUM(access_count) FROM memories");
  const int64_t operations = db->stats(std::nullopt).operations;
  ASSERT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 3000);

  run_retention_pass(*db, kStart);
  EXPECT_LE(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"),
            kMemories + oplog_retention::kLagRows);
  EXPECT_EQ(query_int(*db, "SELECT SUM(access_count) FROM memories"), accesses);
  EXPECT_EQ(db->stats(std::nullopt).operations, operations);
}

// After seven days an impression nothing labelled goes; labelled ones stay
// whatever their age (preference episodes read them), and so do the newer
// ones, which a label may still bind to.
TEST(RetentionTest, UnlabelledImpressionsGoAfterTheLabelWindow) {
  auto db = VexlorDB::open(":memory:", 8);
  episode_at(*db, kStart, {"old-a", "old-b", "old-c", "old-d"});
  db->write([&](Connection& c) {  // a preference episode: b over a
    ASSERT_TRUE(store_ranking_label_in_tx(c, "old-b", "explicit", 1.0, 1, kStart + 60));
    ASSERT_TRUE(store_ranking_label_in_tx(c, "old-a", "explicit", 1.0, -1, kStart + 60));
  });
  episode_at(*db, kStart + 6.5 * kDay, {"new-a"});
  episode_at(*db, kStart + 6.6 * kDay, {"newest"});
  auto expire_at = [&](double now) {
    return db->write([&](Connection& c) { return remove_expired_impressions(c, now, 100); });
  };

  EXPECT_EQ(expire_at(kStart + 7 * kDay - 60), 0u);  // still inside the window
  EXPECT_EQ(expire_at(kStart + 8 * kDay), 2u);
  EXPECT_EQ(impressions_of(*db, "old-c"), 0);
  EXPECT_EQ(impressions_of(*db, "old-d"), 0);
  EXPECT_EQ(impressions_of(*db, "old-a"), 1);
  EXPECT_EQ(impressions_of(*db, "old-b"), 1);
  EXPECT_EQ(impressions_of(*db, "new-a"), 1);
  ASSERT_EQ(load_preference_episodes(*db).size(), 1u);
  // A label made now still finds the newer impression.
  db->write([&](Connection& c) {
    EXPECT_TRUE(store_ranking_label_in_tx(c, "new-a", "explicit", 1.0, 1, kStart + 8 * kDay));
  });
  // Much later every unlabelled row has gone but the newest, which is kept
  // so that rowids never go back; the labelled ones stay.
  EXPECT_EQ(expire_at(kStart + 30 * kDay), 0u);
  EXPECT_EQ(impressions_of(*db, "new-a"), 1);
  EXPECT_EQ(impressions_of(*db, "newest"), 1);
  EXPECT_EQ(impressions_of(*db, "old-b"), 1);
}

// Another engine on the file still follows a memory whose older
// reinforcements were removed: the newer one refreshes it from its row.
TEST(RetentionTest, AnotherEngineStillFollowsTheReinforcedMemory) {
  testing::TempDir dir;
  const std::string path = dir.file("shared.db");
  auto writer = VexlorDB::open(path, 8);
  store_memory(*writer, {.rid = "m0"});
  auto other = VexlorDB::open(path, 8);
  recall_many(*writer, 1, 3, 1);
  for (int64_t i = 0; i < oplog_retention::kLagRows + 8; ++i) {
    writer->log_op("note", std::nullopt, {{"i", i}});
  }
  EXPECT_EQ(run_retention_pass(*writer, kStart).log.removed, 2u);
  other->follow_other_engines();
  EXPECT_EQ(other->scoring_cache().with_read(
                [](const ScoringMap& rows) { return rows.at("m0").access_count; }),
            3);
}

}  // namespace
}  // namespace vexlordb::recall
