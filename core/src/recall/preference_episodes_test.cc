#include "recall/preference_episodes.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexlordb::recall {
namespace {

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
  for (const PreferencePair& p : implicit.pairs) {
    EXPECT_DOUBLE_EQ(p.weight, 0.25);
    EXPECT_EQ(p.loser, 2u);
  }
  EXPECT_EQ(implicit.pairs[0].winner, 0u);
  EXPECT_EQ(implicit.pairs[1].winner, 1u);
  EXPECT_DOUBLE_EQ(implicit.first_impression_at, 5);
  EXPECT_DOUBLE_EQ(implicit.newest_label_at, 40);
  EXPECT_TRUE(episodes_from_impressions({}).empty());
}

}  // namespace
}  // namespace vexlordb::recall
