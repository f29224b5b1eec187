// Weight fitting: pure functions that propose ranking weights from
// preference episodes and judge them. No storage, no locks, no state.
//
// An impression's score under weights W is the score recall computes for
// the same evidence (scoring::adaptive_composite_score), without the
// query-sentiment factor (impressions do not record it), plus the part of
// the served score that no weight sets (the lifts of recall's channels).

#ifndef VEXLORDB_RECALL_WEIGHT_FITTING_H_
#define VEXLORDB_RECALL_WEIGHT_FITTING_H_

#include <optional>
#include <span>

#include "recall/learned_weights.h"
#include "recall/preference_episodes.h"

namespace vexlordb::recall {

// The bounds that fitting and the drift clamp keep.
struct WeightBounds {
  double lo, hi;
};
inline constexpr WeightBounds kSignalWeightBounds{0.05, 0.9};  // w_sim, w_decay, w_recency
inline constexpr WeightBounds kGateTauBounds{0.1, 0.5};
inline constexpr WeightBounds kAlphaImpBounds{0.1, 1.5};
inline constexpr WeightBounds kKeywordBoostBounds{0.0, 1.0};

using EpisodeRefs = std::span<const Episode* const>;

double impression_score(const LearnedWeights& w, const LabeledImpression& li);

// Weighted mean logistic loss of the episodes' pairs; none without pairs.
std::optional<double> episodes_loss(const LearnedWeights& w, EpisodeRefs episodes);

// Coordinate pattern search from `start` (10 passes, step 0.16 halved per
// pass, strict improvement only); carries start.generation.
LearnedWeights fit_candidate(EpisodeRefs episodes, const LearnedWeights& start);

// Each weight clamped to champion ± max_drift, then to its bounds; carries
// candidate.generation. No rescaling.
LearnedWeights clamp_drift(const LearnedWeights& candidate, const LearnedWeights& champion,
                           double max_drift);

// Share of the episodes with at least 4 impressions whose most similar
// impression the champion keeps in its top three and the candidate does
// not; none when no episode has 4 impressions.
std::optional<double> semantic_anchor_drop_rate(const LearnedWeights& candidate,
                                                const LearnedWeights& champion,
                                                EpisodeRefs episodes);

// True when every weight is finite and within its bounds (the signal
// weights within kSignalWeightBounds): the only weights a learning run
// promotes or restores.
bool weights_within_bounds(const LearnedWeights& w);

}  // namespace vexlordb::recall

#endif  // VEXLORDB_RECALL_WEIGHT_FITTING_H_
