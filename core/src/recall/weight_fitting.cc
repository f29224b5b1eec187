/*
 * Searches for ranking weights that score the preferred impression of each pair above the other,
 * and measures or limits a candidate against a champion. The search turns every impression into a
 * score, the score gaps of the pairs into one mean loss, and keeps a trial only when that loss
 * falls. A single table of weights and bounds drives the search, the drift clamp and the bounds
 * check, so the three cover the same weights. Callers chain these steps themselves, since results
 * pass only through arguments and return values.
 */
#include "recall/weight_fitting.h"

#include "recall/scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexlordb::recall {

namespace {

// max(lo, v), then min(hi, ...); a NaN stays NaN.
double clamp_to(double v, WeightBounds b) {
  if (std::isnan(v)) return v;
  return std::min(b.hi, std::max(b.lo, v));
}

// Divides the three signal weights by their sum so that they add up to 1. A zero, negative or NaN
// sum leaves them as they are.
void rescale_signals(LearnedWeights& w) {
  const double s = (w.w_sim + w.w_decay) + w.w_recency;
  if (s > 0) {
    w.w_sim /= s;
    w.w_decay /= s;
    w.w_recency /= s;
  }
}

// Both branches equal log(1 + exp(-d)); choosing by sign keeps the exponent at or below zero, so a
// large gap cannot overflow exp. A tie (d = 0) costs log 2, about 0.693.
double pair_loss(double d) {
  return d > 0 ? std::log(std::exp(-d) + 1.0) : std::log(std::exp(d) + 1.0) - d;
}

// Total order of doubles (IEEE totalOrder): a < b.
bool total_less(double a, double b) {
  // Negative doubles have their magnitude bits flipped so that integer order matches numeric
  // order: -0.0 maps to -1, just below +0.0 at 0. NaNs get a place too, which keeps the sort's
  // comparator valid.
  auto key = [](double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0 ? ~bits ^ INT64_MIN : bits;
  };
  return key(a) < key(b);
}

struct Field {
  double LearnedWeights::*member;
  WeightBounds bounds;
  bool signal;
};
// A weight left out of this table would be neither searched, clamped nor checked. The search also
// visits the weights in this order.
constexpr Field kFields[] = {
    {&LearnedWeights::w_sim, kSignalWeightBounds, true},
    {&LearnedWeights::w_decay, kSignalWeightBounds, true},
    {&LearnedWeights::w_recency, kSignalWeightBounds, true},
    {&LearnedWeights::gate_tau, kGateTauBounds, false},
    {&LearnedWeights::alpha_imp, kAlphaImpBounds, false},
    {&LearnedWeights::keyword_boost, kKeywordBoostBounds, false},
};

}  // namespace

double impression_score(const LearnedWeights& w, const LabeledImpression& li) {
  scoring::ScoreSignals x;
  x.similarity = li.f_similarity;
  x.similarity_evidence = li.f_similarity_evidence;
  x.keyword_evidence = li.f_keyword_evidence;
  x.decay = li.f_decay;
  x.recency = li.f_recency;
  x.importance = li.f_importance;
  x.valence = li.f_valence;
  return scoring::adaptive_composite_score(w, x, 0.0).score + li.f_fixed_part;
}

std::optional<double> episodes_loss(const LearnedWeights& w, EpisodeRefs episodes) {
  double weighted = 0;
  double weights = 0;
  std::vector<double> scores;
  for (const Episode* e : episodes) {
    // Each impression is scored once; the pairs read the scores.
    scores.clear();
    for (const LabeledImpression& li : e->impressions) scores.push_back(impression_score(w, li));
    for (const PreferencePair& p : e->pairs) {
      // winner and loser index this episode's impressions and must be in range; nothing checks
      // them here.
      weighted += p.weight * pair_loss(scores[p.winner] - scores[p.loser]);
      weights += p.weight;
    }
  }
  // Written as a negation so that a NaN total also yields no loss.
  if (!(weights > 0)) return std::nullopt;
  return weighted / weights;
}

LearnedWeights fit_candidate(EpisodeRefs episodes, const LearnedWeights& start) {
  LearnedWeights best = start;
  rescale_signals(best);
  std::optional<double> best_loss = episodes_loss(best, episodes);
  if (!best_loss) return best;
  double step = 0.16;
  for (int pass = 0; pass < 10; ++pass) {
    for (const Field& f : kFields) {
      for (double direction : {+1.0, -1.0}) {
        LearnedWeights trial = best;
        // The clamp comes before the rescale, so a signal weight can end up elsewhere: 0.5, 0.3,
        // 0.2 with +0.16 on the first gives 0.66, then about 0.569, 0.259, 0.172.
        trial.*f.member = clamp_to(best.*f.member + direction * step, f.bounds);
        if (f.signal) rescale_signals(trial);
        const std::optional<double> loss = episodes_loss(trial, episodes);
        // A NaN loss compares false, so such a trial is never kept. A gain is kept at once, and
        // the opposite direction then starts from it.
        if (loss && *loss < *best_loss) {
          best = trial;
          best_loss = loss;
        }
      }
    }
    step /= 2;
  }
  best.generation = start.generation;
  return best;
}

LearnedWeights clamp_drift(const LearnedWeights& candidate, const LearnedWeights& champion,
                           double max_drift) {
  LearnedWeights out = candidate;
  for (const Field& f : kFields) {
    const double c = champion.*f.member;
    // Bounds are applied last and win over the drift: gate_tau 0.7 against a champion at 0.45 with
    // drift 0.1 becomes 0.55, then 0.5.
    out.*f.member = clamp_to(clamp_to(candidate.*f.member, {c - max_drift, c + max_drift}), f.bounds);
  }
  return out;
}

std::optional<double> semantic_anchor_drop_rate(const LearnedWeights& candidate,
                                                const LearnedWeights& champion,
                                                EpisodeRefs episodes) {
  size_t considered = 0;
  size_t drops = 0;
  auto keeps_anchor = [](const LearnedWeights& w, const Episode& e, size_t anchor) {
    std::vector<std::pair<size_t, double>> ranked;
    for (size_t i = 0; i < e.impressions.size(); ++i) {
      ranked.emplace_back(i, impression_score(w, e.impressions[i]));
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return total_less(b.second, a.second); });
    for (size_t k = 0; k < 3 && k < ranked.size(); ++k) {
      if (ranked[k].first == anchor) return true;
    }
    return false;
  };
  for (const Episode* e : episodes) {
    // With three or fewer impressions the anchor is always in the top three, so the episode could
    // never count as a drop.
    if (e->impressions.size() < 4) continue;
    ++considered;
    size_t anchor = 0;
    for (size_t i = 1; i < e->impressions.size(); ++i) {
      // Equal similarities move the anchor to the later impression, while equal scores in the
      // stable sort keep the earlier one ahead.
      if (!total_less(e->impressions[i].f_similarity, e->impressions[anchor].f_similarity)) {
        anchor = i;
      }
    }
    if (keeps_anchor(champion, *e, anchor) && !keeps_anchor(candidate, *e, anchor)) ++drops;
  }
  if (considered == 0) return std::nullopt;
  return static_cast<double>(drops) / static_cast<double>(considered);
}

bool weights_within_bounds(const LearnedWeights& w) {
  for (const Field& f : kFields) {
    const double v = w.*f.member;
    // NaN passes both range comparisons, hence the separate finite test; the limits themselves are
    // allowed.
    if (!std::isfinite(v) || v < f.bounds.lo || v > f.bounds.hi) return false;
  }
  return true;
}

}  // namespace vexlordb::recall
