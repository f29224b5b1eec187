/*
 * Drives run_learning through its outcomes by writing impressions and labels straight into the
 * tables. add_episode inserts one episode, add_episodes a series of alike ones, and each test
 * picks their number, sources and label times so that a certain gate or judgement decides the run.
 * The tests then compare the report with the live weights and the history rows. Two times steer a
 * run: when an episode was shown orders it for the split into training and validation, and when it
 * was labelled is held against the watermark and the time of promotion.
 */
#include "recall/learning_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recall/learned_weights.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;

// One labelled impression of an episode.
struct Shown {
  std::string rid;
  // Become the three features stored with the impression; with equal values in both items of a
  // pair, no choice of weights can tell them apart.
  double sim, decay, recency;
  const char* source;
  int polarity;
};

class LearningRunTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void add_episode(const std::string& id, double shown_at, double labelled_at,
                   const std::vector<Shown>& items) {
    // Each item gets an impression and a label under the same episode and rid, the pair by which
    // run_learning matches them. The relative similarity reuses sim, and keyword stays 0 for all
    // items, so the items differ only in the features that Shown names.
    db_->write([&](Connection& c) {
      int rank = 0;
      for (const Shown& s : items) {
        c.execute(
            "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, "
            "f_recency, f_importance, f_valence, score, weight_generation, created_at, "
            "f_relative_similarity, f_keyword) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0.5, 0, 0, 0, ?7, "
            "?4, 0)",
            id, s.rid, rank++, s.sim, s.decay, s.recency, shown_at);
        c.execute(
            "INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            str_cat(id, "/", s.rid), id, s.rid, s.source, s.polarity,
            std::string(s.source) == "explicit" ? 1.0 : 0.5, labelled_at);
      }
    });
  }
  // `n` episodes in which the more similar memory was the right one
  // (`similar_wins`) or the wrong one, each with its own pair of rids.
  void add_episodes(const std::string& prefix, int n, bool similar_wins, double labelled_at,
                    const char* source = "explicit") {
    for (int i = 0; i < n; ++i) {
      // Counting from 100 keeps the ids equally long and unique per prefix: "e" gives e100 with
      // the rids e100a and e100b.
      const std::string id = str_cat(prefix, 100 + i);
      const int sign = similar_wins ? 1 : -1;
      // Shown one second apart, so the oldest-first order is the order of i and the last episodes
      // added form the validation slice.
      add_episode(id, 1000.0 + i, labelled_at,
                  {{str_cat(id, "a"), 0.9, 0.1, 0.1, source, sign},
                   {str_cat(id, "b"), 0.2, 0.9, 0.9, "rejected_refine", -1}});
      if (!similar_wins) {
        // The less similar memory is the one the caller wanted.
        db_->write([&](Connection& c) {
          // Both items start with a negative label here; turning b into an explicit positive one
          // gives the pair its preference for the less similar memory.
          c.execute("UPDATE ranking_labels SET polarity = 1, source = 'explicit', weight = 1.0 "
                    "WHERE episode_id = ?1 AND rid = ?2", id, str_cat(id, "b"));
        });
      }
    }
  }
  nlohmann::json run() { return nlohmann::json::parse(run_learning(*db_).to_json()); }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(LearningRunTest, FreshDatabaseHasTooLittleEvidence) {
  const LearningReport r = run_learning(*db_);
  EXPECT_EQ(r.outcome, "insufficient_evidence");
  // Without any episode there is no explicit one either, so the higher requirement of 50 applies.
  EXPECT_EQ(r.detail, "0 preference-bearing episodes < 50 required (implicit-only path)");
  EXPECT_EQ(r.to_json(),
            "{\"outcome\":\"insufficient_evidence\",\"detail\":\"0 preference-bearing episodes < "
            "50 required (implicit-only path)\",\"distinct_episodes\":0,\"label_counts\":{},"
            "\"generation\":0,\"train_loss\":null,\"validation_loss\":null,"
            "\"champion_validation_loss\":null,\"semantic_anchor_drop_rate\":null,"
            "\"engine_resurface_positive_count\":0,\"expired_unlabeled_impressions\":0}");
  EXPECT_EQ(last_learning_report(*db_), r.to_json());
}

TEST_F(LearningRunTest, EvidenceGates) {
  // 25 implicit episodes are too few; one explicit episode among them
  // lowers the requirement to 20.
  add_episodes("i", 24, true, 5000, "caller_used");
  EXPECT_EQ(run()["detail"], "24 preference-bearing episodes < 50 required (implicit-only path)");
  add_episodes("x", 1, true, 5000);
  const nlohmann::json r = run();
  EXPECT_NE(r["outcome"], "insufficient_evidence") << r.dump();
  // Labels are counted per impression: 24 + 1 episodes with two items each give 50, of which 25
  // are the rejected partners.
  EXPECT_EQ(r["label_counts"], nlohmann::json({{"caller_used", 24}, {"explicit", 1},
                                               {"rejected_refine", 25}}));

  // The same number of episodes over seven rids stop at the diversity gate.
  db_ = VexlorDB::open(":memory:", 8);
  // i % 4 gives four rids and i % 3 another three, seven in all, while 25 explicit episodes are
  // enough to pass the gate of 20 before it.
  for (int i = 0; i < 25; ++i) {
    const std::string rid_a = str_cat("r", i % 4);
    const std::string rid_b = str_cat("s", i % 3);
    add_episode(str_cat("d", i), 1000 + i, 5000,
                {{rid_a, 0.9, 0.1, 0.1, "explicit", 1}, {rid_b, 0.2, 0.9, 0.9, "rejected_refine", -1}});
  }
  EXPECT_EQ(run()["detail"], "rid diversity 7 < 8");
}

TEST_F(LearningRunTest, AcceptedFitIsPromotedAndTheNextRunNeedsNewLabels) {
  add_episodes("e", 30, true, 5000);
  const LearningReport r = run_learning(*db_);
  ASSERT_EQ(r.outcome, "swapped") << r.detail;
  EXPECT_EQ(r.generation, 1);
  EXPECT_TRUE(r.detail.starts_with("held-out loss ")) << r.detail;
  // Thirty episodes are split into 20 for training and 10 for validation, hence the 10 judged
  // here.
  EXPECT_TRUE(r.detail.ends_with("(10 of 10 validation episodes no worse)")) << r.detail;
  const LearnedWeights live = load_learned_weights(*db_);
  EXPECT_EQ(live.generation, 1);
  EXPECT_GT(live.w_sim, 0.5);
  // The explicit path lets a weight move by at most 0.05 from the champion's 0.5, however clear
  // the evidence is.
  EXPECT_LE(live.w_sim, 0.55);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM learned_weights_history WHERE status = 'active' "
                            "AND generation = 1 AND evidence_watermark = 5000 AND "
                            "distinct_queries = 30"),
            1);
  EXPECT_EQ(last_learning_report(*db_), r.to_json());

  // The 30 episodes were labelled at 5000, long before the promotion by the clock, so the rollback
  // check has nothing to judge and the run goes on to the gates. There none of them lies beyond
  // the watermark of 5000.
  const nlohmann::json again = run();
  EXPECT_EQ(again["outcome"], "no_new_evidence");
  EXPECT_EQ(again["detail"], "0 episodes with labels beyond watermark 5000 < 5");
}

TEST_F(LearningRunTest, FitThatDoesNotImproveIsRejectedAndKept) {
  // Every pair is a tie under any weights: nothing to gain.
  for (int i = 0; i < 30; ++i) {
    const std::string id = str_cat("t", 100 + i);
    add_episode(id, 1000 + i, 5000,
                {{str_cat(id, "a"), 0.5, 0.5, 0.5, "explicit", 1},
                 {str_cat(id, "b"), 0.5, 0.5, 0.5, "rejected_refine", -1}});
  }
  const LearningReport r = run_learning(*db_);
  EXPECT_EQ(r.outcome, "rejected");
  // Equal losses count as no worse, so the share is 10 of 10 and only the missing improvement of
  // 0.02 blocks the promotion.
  EXPECT_EQ(r.detail,
            "improves=false (\u0394=0.0000 vs 0.02), no_worse=10/10, explicit_regressed=false");
  EXPECT_EQ(load_learned_weights(*db_), LearnedWeights{});
  // The row carries the number the candidate would have had, while the live weights stay at
  // generation 0.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM learned_weights_history WHERE status = "
                            "'rejected' AND generation = 1"),
            1);
}

// After a promotion, later labels on which the new weights lose to the
// previous ones roll the promotion back; 19 such episodes are not enough.
TEST_F(LearningRunTest, RegressedChampionIsRolledBack) {
  // Sits on both sides of the limit of 20. With 19 the rollback check gives up and the run goes on
  // to an ordinary fit, whose outcome is left open here.
  for (int later : {19, 20}) {
    SCOPED_TRACE(later);
    db_ = VexlorDB::open(":memory:", 8);
    add_episodes("e", 30, true, 5000);
    ASSERT_EQ(run_learning(*db_).outcome, "swapped");
    const LearnedWeights promoted = load_learned_weights(*db_);
    // Promotions are stamped with the current time, so the labels are dated ahead of it to count
    // as given afterwards.
    add_episodes("late", later, false, now_secs() + 1000);
    const LearningReport r = run_learning(*db_);
    if (later == 19) {
      EXPECT_NE(r.outcome, "rolled_back");
      continue;
    }
    ASSERT_EQ(r.outcome, "rolled_back") << r.detail;
    EXPECT_TRUE(r.detail.starts_with("post-swap loss ")) << r.detail;
    // The 30 episodes from before the promotion stay out of the comparison.
    EXPECT_TRUE(r.detail.ends_with(" over 20 episodes")) << r.detail;
    EXPECT_EQ(r.distinct_episodes, 20u);
    // Nothing was promoted before generation 1, so the defaults come back, under the promoted
    // generation and not 0.
    LearnedWeights restored = LearnedWeights{};
    restored.generation = promoted.generation;
    EXPECT_EQ(load_learned_weights(*db_), restored);
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM learned_weights_history WHERE status = "
                              "'rolled_back'"),
              1);
  }
}

// Weights read back from history that a recall could not rank with are
// never restored: the defaults stand in.
TEST_F(LearningRunTest, UnusableLastGoodWeightsAreNotRestored) {
  add_episodes("e", 30, true, 5000);
  ASSERT_EQ(run_learning(*db_).outcome, "swapped");
  db_->write([](Connection& c) {
    // The text parses and the row qualifies as an earlier promotion (generation 0 and superseded),
    // so only the bounds check can refuse it, for its w_sim of 7.0. Without that check the last
    // expectation would find 7.0 in place of 0.5.
    c.exec("INSERT INTO learned_weights_history (generation, weights_json, fitted_at, status) "
           "VALUES (0, '{\"w_sim\":7.0,\"w_decay\":0.2,\"w_recency\":0.3,\"gate_tau\":0.25,"
           "\"alpha_imp\":0.8,\"keyword_boost\":0.31,\"generation\":0}', 1, 'superseded')");
  });
  add_episodes("late", 20, false, now_secs() + 1000);
  ASSERT_EQ(run_learning(*db_).outcome, "rolled_back");
  EXPECT_DOUBLE_EQ(load_learned_weights(*db_).w_sim, 0.5);
}

}  // namespace
}  // namespace vexlordb::recall
