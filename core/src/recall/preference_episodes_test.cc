/*
 * Checks how labelled impressions become weighted preference pairs, first on rows built in memory
 * and then on rows read back from SQL. The first test calls the grouping function directly, so it
 * needs no database. The second inserts impressions and labels into an in-memory engine and goes
 * through the loader, which joins, filters and then hands its rows to that same grouping function.
 */
#include "recall/preference_episodes.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"

namespace vexlordb::recall {
namespace {

// The defaults suit episodes whose times are not checked; the feature values stay at zero because
// grouping never reads them.
LabeledImpression label(const char* episode, const char* source, double weight, int32_t polarity,
                        double shown_at = 10, double labelled_at = 20) {
  LabeledImpression li;
  li.episode_id = episode;
  li.source = source;
  li.weight = weight;
  li.polarity = polarity;
  li.impression_created_at = shown_at;
  li.label_created_at = labelled_at;
  return li;
}

TEST(PreferenceEpisodesTest, PairsAreWeightedAndEpisodesOrderedById) {
  // The input runs e2 before e1, so the result order can only come from sorting the ids. In e1 a
  // single explicit label marks the whole episode, and its lone pair is scaled to 1.0 whatever its
  // raw weight of 1.0 * 0.5.
  const std::vector<Episode> episodes = episodes_from_impressions({
      label("e2", "caller_used", 0.3, 1, 5, 30),
      label("e2", "caller_used", 0.3, 1, 7, 40),
      label("e2", "rejected_refine", 0.5, -1, 6, 35),
      label("e1", "explicit", 1.0, 1),
      label("e1", "rejected_refine", 0.5, -1),
      label("e3", "explicit", 1.0, 1),  // positives only: no episode
      label("e4", "rejected_refine", 0.5, -1),
  });
  ASSERT_EQ(episodes.size(), 2u);
  EXPECT_EQ(episodes[0].impressions[0].episode_id, "e1");
  ASSERT_EQ(episodes[0].pairs.size(), 1u);
  EXPECT_DOUBLE_EQ(episodes[0].pairs[0].weight, 1.0);
  EXPECT_TRUE(episodes[0].has_explicit);

  const Episode& implicit = episodes[1];
  EXPECT_FALSE(implicit.has_explicit);
  ASSERT_EQ(implicit.pairs.size(), 2u);
  // Each raw weight is 0.3 * 0.5 = 0.15, the total is 0.30, and an episode without explicit labels
  // shares out 0.5: 0.15 / 0.30 * 0.5 = 0.25. Winner and loser are positions within the episode,
  // so the negative, third among the e2 rows, is 2.
  for (const PreferencePair& p : implicit.pairs) {
    EXPECT_DOUBLE_EQ(p.weight, 0.25);
    EXPECT_EQ(p.loser, 2u);
  }
  EXPECT_EQ(implicit.pairs[0].winner, 0u);
  EXPECT_EQ(implicit.pairs[1].winner, 1u);
  // Earliest of 5, 7 and 6; below, the latest of 30, 40 and 35.
  EXPECT_DOUBLE_EQ(implicit.first_impression_at, 5);
  EXPECT_DOUBLE_EQ(implicit.newest_label_at, 40);
  EXPECT_TRUE(episodes_from_impressions({}).empty());
}

// An impression without similarity evidence (logged before recall read
// its evidence against the query's candidates, or a linked hit whose
// cosine was never measured) is left out of its episode; the others carry
// the evidence they were served with.
TEST(PreferenceEpisodesTest, ImpressionsWithoutEvidenceAreLeftOut) {
  std::shared_ptr<VexlorDB> db = VexlorDB::open(":memory:", 4);
  db->write([](Connection& c) {
    // The first insert omits the evidence columns, leaving f_relative_similarity NULL, which is
    // what the loader skips on.
    c.exec(R"sql(
INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, f_importance, f_valence, keyword_boosted, score, weight_generation, created_at) VALUES
  ('e', 'old-boosted', 0, 0.7, 0.1, 0.2, 0.5, 0.0, 1, 1.0, 0, 10);
INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, f_importance, f_valence, keyword_boosted, score, weight_generation, created_at, f_relative_similarity, f_keyword, f_fixed_part) VALUES
  ('e', 'new-good', 1, 0.6, 0.1, 0.2, 0.5, 0.0, 0, 0.9, 0, 10, 0.5, 0.0, 0.0),
  ('e', 'new-bad', 2, 0.5, 0.1, 0.2, 0.5, 0.0, 1, 0.8, 0, 10, 0.25, 0.4, 0.125);
INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, created_at) VALUES
  ('l1', 'e', 'old-boosted', 'explicit', -1, 1.0, 20),
  ('l2', 'e', 'new-good', 'explicit', 1, 1.0, 20),
  ('l3', 'e', 'new-bad', 'explicit', -1, 1.0, 20);
)sql");
  });
  const std::vector<Episode> episodes = load_preference_episodes(*db);
  ASSERT_EQ(episodes.size(), 1u);
  const std::vector<LabeledImpression>& li = episodes[0].impressions;
  ASSERT_EQ(li.size(), 2u);
  // Had the old negative been kept, the one positive would form two pairs.
  ASSERT_EQ(episodes[0].pairs.size(), 1u);
  struct Expect {
    double similarity_evidence, keyword_evidence, fixed_part;
  };
  // In rank order: new-good, then new-bad.
  const Expect expected[] = {{0.5, 0.0, 0.0}, {0.25, 0.4, 0.125}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(li[i].f_similarity_evidence, expected[i].similarity_evidence);
    EXPECT_EQ(li[i].f_keyword_evidence, expected[i].keyword_evidence);
    EXPECT_EQ(li[i].f_fixed_part, expected[i].fixed_part);
  }
}

}  // namespace
}  // namespace vexlordb::recall
