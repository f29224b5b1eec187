#include "recall/weight_fitting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vexlordb::recall {
namespace {

LabeledImpression impression(double sim, double decay = 0.5, double recency = 0.5,
                             const char* source = "explicit", int32_t polarity = 1) {
  LabeledImpression li{.episode_id = "e", .source = source};
  // Its similarity evidence the similarity itself.
  li.f_similarity = sim;
  li.f_similarity_evidence = sim;
  li.f_decay = decay;
  li.f_recency = recency;
  li.f_importance = 0.5;
  li.weight = 1.0;
  li.polarity = polarity;
  return li;
}

// An episode whose winner is more similar but older and less recent than
// its loser: only a larger similarity weight orders it right.
Episode similarity_episode(double shift) {
  Episode e;
  e.impressions = {impression(0.8 + shift, 0.2, 0.2), impression(0.4 + shift, 0.9, 0.9, "explicit", -1)};
  e.pairs = {{0, 1, 1.0}};
  e.has_explicit = true;
  return e;
}

TEST(WeightFittingTest, LossOfTiesAndOfNoPairs) {
  Episode tie;
  tie.impressions = {impression(0.5), impression(0.5, 0.5, 0.5, "explicit", -1)};
  tie.pairs = {{0, 1, 0.7}};
  const Episode* one[] = {&tie};
  EXPECT_NEAR(*episodes_loss(LearnedWeights{}, one), std::log(2.0), 1e-15);

  Episode empty;
  const Episode* none[] = {&empty};
  EXPECT_FALSE(episodes_loss(LearnedWeights{}, none));
  LearnedWeights start;
  start.w_sim = 1.0;  // rescaled even when there is nothing to fit
  start.generation = 4;
  const LearnedWeights fitted = fit_candidate(none, start);
  EXPECT_DOUBLE_EQ(fitted.w_sim + fitted.w_decay + fitted.w_recency, 1.0);
  EXPECT_DOUBLE_EQ(fitted.w_sim, 1.0 / 1.5);
  EXPECT_EQ(fitted.generation, 4);
}

TEST(WeightFittingTest, FitRaisesTheWeightThatOrdersThePairs) {
  std::vector<Episode> episodes;
  for (int i = 0; i < 6; ++i) episodes.push_back(similarity_episode(i * 0.01));
  std::vector<const Episode*> refs;
  for (const Episode& e : episodes) refs.push_back(&e);
  const LearnedWeights start;
  const LearnedWeights fitted = fit_candidate(refs, start);
  EXPECT_GT(fitted.w_sim, start.w_sim);
  EXPECT_LT(*episodes_loss(fitted, refs), *episodes_loss(start, refs));
  EXPECT_NEAR(fitted.w_sim + fitted.w_decay + fitted.w_recency, 1.0, 1e-12);
  EXPECT_TRUE(weights_within_bounds(clamp_drift(fitted, start, 0.05)));
}

TEST(WeightFittingTest, DriftClampKeepsCandidateNearTheChampionAndInBounds) {
  LearnedWeights champion;  // gate_tau 0.25
  champion.keyword_boost = 0.02;
  LearnedWeights candidate = champion;
  candidate.gate_tau = 0.45;
  candidate.keyword_boost = 0.0;
  candidate.w_sim = 0.9;
  candidate.generation = 7;
  const LearnedWeights clamped = clamp_drift(candidate, champion, 0.05);
  EXPECT_DOUBLE_EQ(clamped.gate_tau, 0.30);
  EXPECT_DOUBLE_EQ(clamped.keyword_boost, 0.0);  // the bound is 0, not -0.03
  EXPECT_DOUBLE_EQ(clamped.w_sim, 0.55);
  EXPECT_EQ(clamped.generation, 7);

  LearnedWeights bad = champion;
  bad.alpha_imp = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(weights_within_bounds(bad));
  bad = champion;
  bad.w_sim = 2.0;
  EXPECT_FALSE(weights_within_bounds(bad));
  EXPECT_TRUE(weights_within_bounds(LearnedWeights{}));
}

TEST(WeightFittingTest, AnchorDropRate) {
  // Four impressions; the anchor (most similar, the later of two equal) is
  // position 3. Under the champion it ranks first; a candidate that
  // weights only decay pushes it to the bottom.
  Episode e;
  e.impressions = {impression(0.2, 0.9), impression(0.3, 0.8), impression(0.9, 0.7),
                   impression(0.9, 0.0)};
  Episode short_episode;
  short_episode.impressions = {impression(0.2), impression(0.3), impression(0.9)};
  LearnedWeights champion;
  champion.w_sim = 0.9;
  champion.w_decay = 0.05;
  champion.w_recency = 0.05;
  LearnedWeights candidate = champion;
  candidate.w_sim = 0.05;
  candidate.w_decay = 0.9;
  const Episode* both[] = {&e, &short_episode};
  EXPECT_EQ(semantic_anchor_drop_rate(candidate, champion, both), 1.0);
  // The champion already ranks the anchor low: counted, never a drop.
  EXPECT_EQ(semantic_anchor_drop_rate(champion, candidate, both), 0.0);
  const Episode* only_short[] = {&short_episode};
  EXPECT_FALSE(semantic_anchor_drop_rate(candidate, champion, only_short));
}

}  // namespace
}  // namespace vexlordb::recall
