#include "recall/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vexlordb::scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Query sentiment ------------------------------------------------------

TEST(SentimentTest, StemRules) {
  struct Case {
    const char* word;
    const char* stem;
  };
  const Case cases[] = {
      {"happiest", "happ"},      // rule 1, "iest"
      {"happiness", "happi"},    // rule 1, "ness"
      {"excitement", "excite"},  // rule 1, "ment"
      {"ness", "nes"},           // 4 bytes: only the "s" rule applies
      {"kindness", "kind"},
      {"lowest", "low"},         // 6 bytes: rule 2
      {"stressful", "stress"},   // "ful" qualifies though "iest/ness/ment" do not
      {"failing", "fail"},
      {"joyful", "joy"},
      {"stressed", "stress"},    // rule 3, "ed"
      {"lowly", "low"},          // 5 bytes: rule 3
      {"happy", "happy"},
      {"achievements", "achievement"},  // rule 4
      {"lows", "low"},           // 4 bytes: rule 4
      {"bus", "bus"},            // 3 bytes: unchanged
      {"sad", "sad"},
      {"", ""},
      {"äöüs", "äöü"},           // bytes, not characters, are counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string_view word = c.word;
    const std::string_view stem = sentiment_stem(word);
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(stem.data(), word.data());  // a prefix view, not a copy
  }
}

TEST(SentimentTest, QueriesFromTheWordLists) {
  struct Case {
    const char* query;
    double sentiment;
  };
  const Case cases[] = {
      {"I feel happy", 1.0},
      {"this was the worst day", -1.0},
      {"happy but stressed", 0.0},
      {"Stressful week", -1.0},
      {"my achievements", 1.0},
      {"the excitement of it", 1.0},
      {"failing again", -1.0},
      // Prefix matches catch unrelated words too.
      {"hardware", -1.0},
      {"painting", -1.0},
      {"lowercase", -1.0},
      {"badge", -1.0},
      {"goodbye", 1.0},
      {"highway", 1.0},
      {"lovely", 1.0},
      // Short words match only exactly.
      {"joy", 1.0},
      {"joyful", 1.0},
      {"jo", 0.0},
      {"HAPPY", 1.0},         // lower-cased first
      {"happy, happy sad", 1.0},  // each word counts
      {"happy-sad", 0.0},
      {"?!... ---", 0.0},
      {"", 0.0},
      {"SAD Ünïcödé wörds", -1.0},  // lower-cased with non-ASCII text around
      {"Ψhappy", 0.0},             // a Greek letter is a word character
      {"happy\u00b2sad", 1.0},     // so is U+00B2 (No): one word "happy²sad"
      {"happy\u2014sad", 0.0},     // an em dash separates
      {"happy\xff" "sad", 0.0},  // an ill-formed byte separates words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(detect_query_sentiment(c.query), c.sentiment);
  }
}

TEST(SentimentTest, AWordCountsOncePerList) {
  // "stressing" matches both "stress" and "stressing"; "lows" both "low"
  // and "lows": one negative word each.
  EXPECT_EQ(detect_query_sentiment("stressing happy"), 0.0);
  EXPECT_EQ(detect_query_sentiment("lows great"), 0.0);
  EXPECT_EQ(detect_query_sentiment("lows great good"), 1.0);
}

// ---- Score functions ------------------------------------------------------

double gate(double similarity, double tau) {
  return 1.0 / (1.0 + std::exp(-12.0 * (similarity - tau)));
}

// Signals whose similarity evidence is the similarity itself, without
// keyword evidence.
ScoreSignals signals(double similarity, double decay, double recency, double importance,
                     double valence, double graph_proximity = 0.0) {
  ScoreSignals x;
  x.similarity = similarity;
  x.similarity_evidence = similarity;
  x.decay = decay;
  x.recency = recency;
  x.importance = importance;
  x.valence = valence;
  x.graph_proximity = graph_proximity;
  return x;
}

double score(const LearnedWeights& w, const ScoreSignals& x, double sentiment) {
  return adaptive_composite_score(w, x, sentiment).score;
}

double sum(const ScoreContributions& c) {
  return c.similarity + c.decay + c.recency + c.importance + c.graph_proximity + c.keyword +
         c.valence;
}

TEST(ScoreTest, CompositeScoreOfTheWorkedExample) {
  const LearnedWeights w;  // 0.5, 0.2, 0.3, tau 0.25, alpha 0.8
  const double s = score(w, signals(0.9, 0.2, 0.1, 0.5, 0.0), 0.0);
  const double g = 1.0 / (1.0 + std::exp(-7.8));
  EXPECT_DOUBLE_EQ(s, 0.52 * (1 + 0.5 * 0.8 * g));
  EXPECT_NEAR(s, 0.73, 0.005);
}

TEST(ScoreTest, ImportanceIsCappedAtOneAndNaNCountsAsOne) {
  const LearnedWeights w;
  const double at_one = score(w, signals(0.6, 0.3, 0.4, 1.0, 0.0), 0.0);
  EXPECT_EQ(score(w, signals(0.6, 0.3, 0.4, 1.7, 0.0), 0.0), at_one);
  EXPECT_EQ(score(w, signals(0.6, 0.3, 0.4, kNaN, 0.0), 0.0), at_one);
  // A negative importance is not raised to zero: it lowers the score.
  EXPECT_LT(score(w, signals(0.6, 0.3, 0.4, -0.5, 0.0), 0.0),
            score(w, signals(0.6, 0.3, 0.4, 0.0, 0.0), 0.0));
}

TEST(ScoreTest, ValenceMultiplier) {
  struct Case {
    double valence;
    double sentiment;
    double expected;
  };
  const Case cases[] = {
      {-0.8, 1.0, (1 + 0.3 * 0.8) * (1 - 0.2)},
      {-0.8, -1.0, (1 + 0.3 * 0.8) * 1.2},
      {-0.8, 0.0, 1 + 0.3 * 0.8},
      {0.5, 1.0, (1 + 0.3 * 0.5) * 1.2},
      {0.5, 0.0, 1.15},
      {0.0, 1.0, 1.0},
      {0.0, -1.0, 1.0},
      {5e-11, 1.0, 1 + 0.3 * 5e-11},      // below 1e-10: no tilt
      {1e-10, 1.0, (1 + 0.3 * 1e-10) * 1.2},
      {0.5, kNaN, kNaN},                  // a NaN sentiment counts as non-zero
      {kNaN, 1.0, kNaN},                  // NaN valence: 1 + NaN, no tilt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.valence << " / " << c.sentiment);
    const double v = valence_multiplier(c.valence, c.sentiment);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_DOUBLE_EQ(v, c.expected);
    }
  }
  EXPECT_EQ(valence_multiplier(0.0, 1.0), 1.0);
}

TEST(ScoreTest, ValenceMultiplierScalesTheScore) {
  const LearnedWeights w;
  const double neutral = score(w, signals(0.7, 0.2, 0.5, 0.4, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(score(w, signals(0.7, 0.2, 0.5, 0.4, -0.8), 1.0),
                   neutral * (1 + 0.24) * 0.8);
}

// The base weighs the similarity's evidence; the importance gate reads the
// raw similarity. Keyword evidence weighs kKeywordEvidenceScale times
// keyword_boost, inside both factors: as much as similarity evidence at the
// default weights.
TEST(ScoreTest, SimilarityAndKeywordEvidenceInTheBase) {
  EXPECT_DOUBLE_EQ(kKeywordEvidenceScale * LearnedWeights{}.keyword_boost, LearnedWeights{}.w_sim);
  const LearnedWeights w{0.6, 0.1, 0.3, 0.3, 1.1, 0.25, 4};
  ScoreSignals x = signals(0.45, 0.4, 0.2, 0.7, 0.5);
  x.similarity_evidence = 0.8;
  x.keyword_evidence = 0.6;
  const CompositeScore s = adaptive_composite_score(w, x, 1.0);
  const double base = 0.6 * 0.8 + kKeywordEvidenceScale * 0.25 * 0.6 + 0.1 * 0.4 + 0.3 * 0.2;
  const double factor = 1 + 0.7 * 1.1 * gate(0.45, 0.3);
  const double v = (1 + 0.3 * 0.5) * 1.2;
  EXPECT_DOUBLE_EQ(s.score, factor * base * v);
  EXPECT_DOUBLE_EQ(s.contributions.similarity, 0.6 * 0.8);
  EXPECT_DOUBLE_EQ(s.contributions.keyword, kKeywordEvidenceScale * 0.25 * 0.6);
  EXPECT_DOUBLE_EQ(s.contributions.importance, (factor - 1) * base);
  EXPECT_DOUBLE_EQ(s.contributions.valence, (v - 1) * factor * base);
}

// Whatever the signals, the contributions add up to the score.
TEST(ScoreTest, ContributionsAddUpToTheScore) {
  const LearnedWeights weights[] = {LearnedWeights{}, LearnedWeights{0.9, 0.05, 0.05, 0.5, 1.5, 1.0, 3},
                                    LearnedWeights{0.0, 0.0, 0.0, 0.25, 0.8, 0.31, 0}};
  ScoreSignals keyword_hit = signals(0.3, 0.1, 0.9, 0.8, -0.7);
  keyword_hit.similarity_evidence = 0.2;
  keyword_hit.keyword_evidence = 1.4;
  const ScoreSignals cases[] = {signals(0.9, 0.2, 0.1, 0.5, 0.0), keyword_hit,
                                signals(0.6, 0.5, 0.5, 1.7, 0.9, 0.4),
                                signals(-0.2, 0.0, 0.0, 0.0, 0.0, 1.0)};
  for (const LearnedWeights& w : weights) {
    for (const ScoreSignals& x : cases) {
      for (double sentiment : {-1.0, 0.0, 1.0}) {
        const CompositeScore s = adaptive_composite_score(w, x, sentiment);
        EXPECT_NEAR(sum(s.contributions), s.score, 1e-12 * std::max(1.0, std::fabs(s.score)));
      }
    }
  }
}

TEST(ScoreTest, GraphScoreWithoutProximityIsTheCompositeScore) {
  const LearnedWeights w{0.6, 0.1, 0.3, 0.3, 1.1, 0.2, 4};
  const CompositeScore plain = adaptive_composite_score(w, signals(0.8, 0.4, 0.2, 0.7, 0.3), 1.0);
  for (double proximity : {0.0, -0.5, kNaN}) {
    SCOPED_TRACE(proximity);
    const CompositeScore s =
        adaptive_composite_score(w, signals(0.8, 0.4, 0.2, 0.7, 0.3, proximity), 1.0);
    EXPECT_EQ(s.score, plain.score);
    const ScoreContributions& c = s.contributions;
    EXPECT_EQ(c.similarity, 0.6 * 0.8);
    EXPECT_EQ(c.decay, 0.1 * 0.4);
    EXPECT_EQ(c.recency, 0.3 * 0.2);
    EXPECT_DOUBLE_EQ(c.importance, 0.7 * 1.1 * gate(0.8, 0.3) * (0.6 * 0.8 + 0.1 * 0.4 + 0.3 * 0.2));
    EXPECT_EQ(c.graph_proximity, 0.0);
  }
}

TEST(ScoreTest, GraphScoreWithProximity) {
  const LearnedWeights w;  // shares 0.35, 0.14, 0.21 of 0.7
  const double c75 = std::nextafter(0.75, 0.0);
  const double base = 0.7 * 0.5 / 1.0 * 0.9 + 0.7 * 0.2 / 1.0 * 0.2 + 0.7 * 0.3 / 1.0 * 0.1 +
                      0.3 * 0.5;
  const double expected = (1 + 0.5 * 0.8 * c75 * gate(0.9, 0.25)) * base;
  const CompositeScore s = adaptive_composite_score(w, signals(0.9, 0.2, 0.1, 0.5, 0.0, 0.5), 0.0);
  EXPECT_DOUBLE_EQ(s.score, expected);

  const ScoreContributions& c = s.contributions;
  EXPECT_DOUBLE_EQ(c.similarity, 0.35 * 0.9);
  EXPECT_DOUBLE_EQ(c.decay, 0.14 * 0.2);
  EXPECT_DOUBLE_EQ(c.recency, 0.21 * 0.1);
  EXPECT_DOUBLE_EQ(c.similarity / 0.9 + c.decay / 0.2 + c.recency / 0.1, 0.7);
  // The importance factor is the largest double below 0.75, not 0.75.
  EXPECT_DOUBLE_EQ(c.importance, 0.5 * 0.8 * c75 * gate(0.9, 0.25) * base);
  EXPECT_NE(c.importance, 0.5 * 0.8 * 0.75 * gate(0.9, 0.25) * base);
  EXPECT_EQ(c.graph_proximity, 0.3 * 0.5);
}

TEST(ScoreTest, GraphScoreWithZeroWeightsUsesFixedShares) {
  const LearnedWeights w{0.0, 0.0, 0.0, 0.25, 0.8, 0.31, 0};
  const CompositeScore s = adaptive_composite_score(w, signals(1.0, 1.0, 1.0, 0.0, 0.0, 0.5), 0.0);
  EXPECT_EQ(s.contributions.similarity, 0.35);
  EXPECT_EQ(s.contributions.decay, 0.15);
  EXPECT_EQ(s.contributions.recency, 0.2);
  EXPECT_EQ(s.contributions.graph_proximity, 0.15);
  // Importance 0: the score is exactly the base.
  EXPECT_DOUBLE_EQ(s.score, 0.35 + 0.15 + 0.2 + 0.15);
}

// The values {0.2, 0.4, 0.6, 0.8} `times` times over, shifted by `shift` and
// scaled by `factor`.
std::vector<double> repeated(int times, double shift = 0.0, double factor = 1.0) {
  std::vector<double> out;
  for (int i = 0; i < times; ++i) {
    for (double v : {0.2, 0.4, 0.6, 0.8}) out.push_back(shift + factor * v);
  }
  return out;
}

constexpr EvidenceReference kReference{0.1, 0.15};

// With kEvidenceCandidates candidates or more, evidence is read against the
// query's candidates alone: how many spreads above their mean, in units of
// kEvidenceSpreads, none below it.
TEST(EvidenceScaleTest, SpreadsAboveTheCandidatesMean) {
  std::vector<double> values = repeated(5);  // 20 candidates
  values.push_back(kNaN);                    // left out
  const EvidenceScale scale = evidence_scale(values, kReference);
  EXPECT_TRUE(scale.measured);
  EXPECT_NEAR(scale.mean, 0.5, 1e-15);
  EXPECT_NEAR(scale.spread, std::sqrt(0.05), 1e-15);
  EXPECT_NEAR(evidence(scale, 0.5), 0.0, 1e-15);
  EXPECT_EQ(evidence(scale, 0.1), 0.0);  // below the mean: none
  EXPECT_NEAR(evidence(scale, 0.5 + 3 * std::sqrt(0.05)), 1.0, 1e-14);
  EXPECT_NEAR(evidence(scale, 0.8), 0.3 / (std::sqrt(0.05) * kEvidenceSpreads), 1e-14);
  EXPECT_TRUE(std::isnan(evidence(scale, kNaN)));
  // The same values at another level or in other units read alike: what
  // counts is how far a candidate stands out from the others.
  EXPECT_NEAR(evidence(evidence_scale(repeated(5, 10.0), kReference), 10.8),
              evidence(scale, 0.8), 1e-12);
  EXPECT_NEAR(evidence(evidence_scale(repeated(5, 0.0, 10.0), kReference), 8.0),
              evidence(scale, 0.8), 1e-12);
  // Nothing to tell apart: no evidence.
  const std::vector<double> equal(kEvidenceCandidates, 0.7);
  EXPECT_EQ(evidence(evidence_scale(equal, kReference), 0.7), 0.0);
  const EvidenceScale none = evidence_scale({}, kReference);
  EXPECT_FALSE(none.measured);
  EXPECT_EQ(evidence(none, 0.37), 0.0);
}

// A query with fewer candidates is read against them made up to
// kEvidenceCandidates with the reference (what unrelated memories give), so
// a hit's evidence says how well it matches whatever the number of
// candidates: a sole candidate, which has no spread of its own, gets about
// as much as the best of a large recall when it matches well, next to none
// when it lies among unrelated memories, and a few good candidates all get
// evidence where read against each other only the best would.
TEST(EvidenceScaleTest, FewCandidatesAreReadBesideTheReference) {
  const auto sole = [](double value, const EvidenceReference& reference) {
    const double one[] = {value};
    return evidence(evidence_scale(one, reference), value);
  };
  // The scale of one candidate: 19 values of the reference's mean and
  // spread beside it.
  const double one[] = {0.9};
  const EvidenceScale scale = evidence_scale(one, kReference);
  const double mean = (0.9 + 19 * 0.1) / 20;
  EXPECT_NEAR(scale.mean, mean, 1e-15);
  EXPECT_NEAR(scale.spread,
              std::sqrt(((0.9 - mean) * (0.9 - mean) +
                         19 * (0.15 * 0.15 + (0.1 - mean) * (0.1 - mean))) / 20),
              1e-15);
  EXPECT_GT(sole(0.9, kReference), 0.9);
  EXPECT_LT(sole(0.2, kReference), 0.25);
  EXPECT_EQ(sole(0.05, kReference), 0.0);
  EXPECT_GT(sole(0.9, kReference), sole(0.6, kReference));
  EXPECT_GT(sole(0.6, kReference), sole(0.3, kReference));
  // Keyword relevance: unrelated memories hold none of the query's words,
  // so a sole match stands out whatever its bm25 (which has no level), and
  // no match gets none.
  EXPECT_GT(sole(0.3, kUnrelatedKeywordRelevance), 1.0);
  EXPECT_DOUBLE_EQ(sole(0.3, kUnrelatedKeywordRelevance), sole(7.0, kUnrelatedKeywordRelevance));
  EXPECT_EQ(sole(0.0, kUnrelatedKeywordRelevance), 0.0);
  // Two good candidates both get evidence, the better more.
  const double two[] = {0.9, 0.85};
  const EvidenceScale pair = evidence_scale(two, kReference);
  EXPECT_GT(evidence(pair, 0.85), 0.8);
  EXPECT_GT(evidence(pair, 0.9), evidence(pair, 0.85));
  // No step where the candidates alone take over: a small database whose
  // memories are mostly unrelated to the query reads its best hit about
  // alike with 19 memories (one made up) and with one unrelated memory
  // more (none made up).
  std::vector<double> memories = {0.7, 0.8, 0.9};
  for (int i = 0; i < 4; ++i) memories.insert(memories.end(), {-0.05, 0.1, 0.25, 0.1});
  ASSERT_EQ(memories.size() + 1, kEvidenceCandidates);
  const double with_19 = evidence(evidence_scale(memories, kReference), 0.9);
  memories.push_back(0.1);
  const double with_20 = evidence(evidence_scale(memories, kReference), 0.9);
  EXPECT_NEAR(with_19, with_20, 0.02 * with_20);
}

// One candidate far above the others (here eight spreads above them, among
// 41) stands out by as much, and the others keep their order, their gaps in
// proportion and half their evidence; read against the best instead (its
// cosine less theirs, over 0.15), they would keep a twentieth of it.
TEST(EvidenceScaleTest, OneOutlierDoesNotSetTheScaleOfTheOthers) {
  std::vector<double> values;
  for (int i = 0; i < 40; ++i) values.push_back(0.30 + 0.005 * i);  // 0.30 .. 0.495
  const EvidenceScale before = evidence_scale(values, kReference);
  values.push_back(0.95);
  const EvidenceScale after = evidence_scale(values, kReference);
  EXPECT_GT(evidence(after, 0.95), 2 * evidence(after, 0.495));
  // The best of the rest keeps most of its evidence, and the order and
  // rough gaps among the rest hold.
  EXPECT_GT(evidence(after, 0.495), 0.45 * evidence(before, 0.495));
  EXPECT_GT(evidence(after, 0.495) - evidence(after, 0.45),
            0.45 * (evidence(before, 0.495) - evidence(before, 0.45)));
}

// ---- Reasons --------------------------------------------------------------

TEST(BuildWhyTest, Reasons) {
  struct Case {
    const char* name;
    double similarity, recency, decay, valence;
    std::vector<std::string> why;
  };
  const Case cases[] = {
      {"thresholds are strict", 0.5, 0.5, 0.3, 0.5, {"matched query"}},
      {"three in order",
       0.87,
       0.9,
       0.05,
       -0.66,
       {"semantically similar (0.87)", "recent", "emotionally weighted (-0.66)"}},
      {"all four",
       0.8,
       0.51,
       0.7,
       0.9,
       {"semantically similar (0.80)", "recent", "important (decay=0.70)",
        "emotionally weighted (0.90)"}},
      {"NaN passes no test", kNaN, kNaN, kNaN, kNaN, {"matched query"}},
      {"decay only", 0.1, 0.1, 0.305, 0.0, {"important (decay=0.30)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_why(c.similarity, c.recency, c.decay, c.valence), c.why);
  }
}

TEST(FixedTest, RoundsTheExactValueTiesToEven) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.8, 2, "0.80"},      {-0.7, 2, "-0.70"},   {0.125, 2, "0.12"},  // exact tie: even
      {0.375, 2, "0.38"},    {2.5, 0, "2"},        {3.5, 0, "4"},
      {0.305, 2, "0.30"},    // 0.305 is stored just below the tie
      {0.665, 2, "0.67"},    // and this one just above
      {1.0, 3, "1.000"},     {123.456, 1, "123.5"}, {-0.001, 2, "-0.00"},
      {1e21, 2, "1000000000000000000000.00"},
      {kNaN, 2, "NaN"},      {std::numeric_limits<double>::infinity(), 2, "inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixed(c.value, c.decimals), c.text);
  }
  EXPECT_EQ(fixed(std::numeric_limits<double>::max(), 2).size(), 309u + 3u);
}

}  // namespace
}  // namespace vexlordb::scoring
