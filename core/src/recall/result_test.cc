/*
 * Pins the signals, score, contributions and reason texts of a standard recall result, and the
 * defaults and setters of a recall query. Expected values come from two sides: literals and
 * formulas written out here, and the scoring functions called directly with the same signals.
 * Exact comparison is used where both sides take the same arithmetic path or a value is merely
 * copied, and EXPECT_DOUBLE_EQ where rounding may differ. The rows share one fixed clock value, so
 * no result depends on the time of the run.
 */
#include "recall/result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recall/scoring.h"

namespace vexlordb::recall {
namespace {

// A double holds the quarter second exactly at this size, so subtracting whole seconds from it
// loses nothing and the ages computed from the rows are exact.
constexpr double kNow = 1'700'000'000.25;
constexpr double kWeek = 604800.0;

// Creation and last access lie at different distances from kNow, so swapping the two timestamps
// would change both decay and recency. The emotional state is left unset, which EdgeCases relies
// on.
ScoringRow row_with(double importance, double half_life, double valence) {
  ScoringRow row;
  row.created_at = kNow - 3600;
  row.importance = importance;
  row.half_life = half_life;
  row.last_access = kNow - 7200;
  row.valence = valence;
  row.consolidation_status = "active";
  row.memory_type = "episodic";
  row.namespace_ = "work";
  row.access_count = 2;
  row.certainty = 0.75;
  row.domain = "engineering";
  row.source = "meeting-notes";
  return row;
}

TEST(ResultSignalsTest, DecayAndRecency) {
  struct Case {
    const char* name;
    double importance, half_life, since_access;
    double decay;
  };
  // In the future case the exponent is -(-10) / 10 = 1, which doubles 0.5 to 1.0. The NaN case
  // guards the form of the half-life check: a comparison with NaN is false, so testing for
  // half_life <= 0 instead would let it through.
  const Case cases[] = {
      {"one half-life", 0.8, 1000, 1000, 0.4},
      {"two half-lives", 0.8, 1000, 2000, 0.2},
      {"just accessed", 0.8, 1000, 0, 0.8},
      {"accessed in the future", 0.5, 10, -10, 1.0},
      {"zero half-life", 0.9, 0, 10, 0.0},
      {"negative half-life", 0.9, -5, 10, 0.0},
      {"NaN half-life", 0.9, std::numeric_limits<double>::quiet_NaN(), 10, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoringRow row;
    row.importance = c.importance;
    row.half_life = c.half_life;
    row.last_access = kNow - c.since_access;
    EXPECT_DOUBLE_EQ(decayed_importance(row, kNow), c.decay);
  }

  ScoringRow row;
  row.created_at = kNow - kWeek;
  EXPECT_DOUBLE_EQ(recency(row, kNow), std::exp(-1.0));
  row.created_at = kNow;
  // An age of zero gives exp of zero, which is exactly 1, so no tolerance is needed.
  EXPECT_EQ(recency(row, kNow), 1.0);
}

TEST(StandardResultTest, CopiesTheRowAndScoresWithTheScoreFunctions) {
  // The first three numbers weigh similarity, decay and recency in the base sum worked out below.
  const LearnedWeights w{0.6, 0.15, 0.25, 0.3, 1.2, 0.31, 7};
  ScoringRow row = row_with(0.7, 86400, -0.6);
  row.emotional_state = "anxious";
  // Read against the query's candidates, the similarity's evidence is 0.9.
  const RecallResult r = make_standard_result(row, "rid-1", 0.83, 0.9, w, kNow, -1.0);

  // The access is 7200 seconds old against a half-life of 86400, so decay is 0.7 × 2^(-1/12),
  // about 0.66, the figure shown in the reason text below.
  const double decay = decayed_importance(row, kNow);
  const double fresh = recency(row, kNow);
  EXPECT_EQ(r.rid, "rid-1");
  EXPECT_EQ(r.type, "episodic");
  EXPECT_EQ(r.created_at, row.created_at);
  EXPECT_EQ(r.importance, 0.7);
  EXPECT_EQ(r.valence, -0.6);
  EXPECT_EQ(r.namespace_, "work");
  EXPECT_EQ(r.certainty, 0.75);
  EXPECT_EQ(r.domain, "engineering");
  EXPECT_EQ(r.source, "meeting-notes");
  EXPECT_EQ(r.emotional_state, "anxious");

  scoring::ScoreSignals signals;
  signals.similarity = 0.83;
  signals.similarity_evidence = 0.9;
  signals.decay = decay;
  signals.recency = fresh;
  signals.importance = 0.7;
  signals.valence = -0.6;
  // Equal to the bit because a standard result has no lifts: rescore adds only zero to the
  // weighted score of these same signals.
  EXPECT_EQ(r.score, scoring::adaptive_composite_score(w, signals, -1.0).score);
  EXPECT_EQ(r.scores.similarity, 0.83);
  EXPECT_EQ(r.scores.similarity_evidence, 0.9);
  EXPECT_EQ(r.scores.keyword_evidence, 0.0);
  EXPECT_EQ(r.scores.fixed_part, 0.0);
  EXPECT_EQ(r.scores.decay, decay);
  EXPECT_EQ(r.scores.recency, fresh);
  EXPECT_EQ(r.scores.importance, 0.7);
  EXPECT_EQ(r.scores.graph_proximity, 0.0);
  // The strength of the valence counts, not its sign: 1 + 0.3 × 0.6 = 1.18. Memory and query are
  // both negative, which brings the further factor 1.2, so the multiplier is 1.416.
  EXPECT_DOUBLE_EQ(r.scores.valence_multiplier, (1 + 0.3 * 0.6) * 1.2);
  // The contributions: the weighted signals, what the importance factor
  // (gated by the raw similarity) and the emotional factor add to them;
  // together the score.
  const ScoreContributions& c = r.scores.contributions;
  // The base uses the evidence 0.9, while the gate in the factor uses the raw 0.83; mixing them up
  // would fail here. The base is about 0.888 and the factor about 1.839, so with the multiplier
  // 1.416 the score is about 2.31.
  const double base = 0.6 * 0.9 + 0.15 * decay + 0.25 * fresh;
  const double factor = 1.0 + 0.7 * 1.2 * (1.0 / (1.0 + std::exp(-12.0 * (0.83 - 0.3))));
  EXPECT_EQ(c.similarity, 0.6 * 0.9);
  EXPECT_EQ(c.decay, 0.15 * decay);
  EXPECT_EQ(c.recency, 0.25 * fresh);
  EXPECT_DOUBLE_EQ(c.importance, (factor - 1.0) * base);
  EXPECT_EQ(c.graph_proximity, 0.0);
  EXPECT_EQ(c.keyword, 0.0);
  // The emotional part is taken after the importance factor, about 0.416 × 1.839 × 0.888 = 0.68.
  // Together with the base and about 0.74 for importance it makes up the score.
  EXPECT_DOUBLE_EQ(c.valence, (r.scores.valence_multiplier - 1.0) * factor * base);
  EXPECT_DOUBLE_EQ(c.similarity + c.decay + c.recency + c.importance + c.graph_proximity +
                       c.keyword + c.valence,
                   r.score);
  // The first check shows that no flagged reason was appended to the scored ones; the second pins
  // their wording, rounding and order.
  EXPECT_EQ(r.why_retrieved, scoring::build_why(0.83, fresh, decay, -0.6));
  EXPECT_EQ(r.why_retrieved,
            (std::vector<std::string>{"semantically similar (0.83)", "recent",
                                      "important (decay=0.66)", "emotionally weighted (-0.60)"}));

  // Nothing is hydrated or stamped yet.
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.metadata.is_null());
  EXPECT_FALSE(r.superseded);
  EXPECT_STREQ(r.current_status(), "active");
  EXPECT_EQ(r.superseded_by, std::nullopt);
  EXPECT_TRUE(r.disputed_with.empty());
  EXPECT_EQ(r.aged_last_verified, std::nullopt);
}

TEST(StandardResultTest, EdgeCases) {
  const LearnedWeights w;

  // Half-life 0: no decay and no decay contribution, whatever the importance.
  RecallResult r = make_standard_result(row_with(0.95, 0, 0), "a", 0.4, 0.4, w, kNow, 0);
  EXPECT_EQ(r.scores.decay, 0.0);
  EXPECT_EQ(r.scores.contributions.decay, 0.0);

  // Valence 0.5: 1.38 with a positive query, 1.15 with a neutral one.
  EXPECT_DOUBLE_EQ(make_standard_result(row_with(0.5, 100, 0.5), "b", 0.4, 0.4, w, kNow, 1.0)
                       .scores.valence_multiplier,
                   1.38);
  EXPECT_DOUBLE_EQ(make_standard_result(row_with(0.5, 100, 0.5), "b", 0.4, 0.4, w, kNow, 0.0)
                       .scores.valence_multiplier,
                   1.15);

  // Importance above 1 is reported as stored and capped only inside the
  // importance contribution.
  r = make_standard_result(row_with(1.7, 100, 0), "c", 0.4, 0.4, w, kNow, 0);
  EXPECT_EQ(r.importance, 1.7);
  EXPECT_EQ(r.scores.importance, 1.7);
  // The rows also differ in decay, but 7200 seconds are 72 half-lives of 100, so decay is around
  // 2^-72 and vanishes in rounding beside the similarity and recency terms. That is why exact
  // equality can hold.
  EXPECT_EQ(r.scores.contributions.importance,
            make_standard_result(row_with(1.0, 100, 0), "c", 0.4, 0.4, w, kNow, 0)
                .scores.contributions.importance);

  // No emotional state stays absent, not an empty text.
  EXPECT_EQ(make_standard_result(row_with(0.5, 100, 0), "d", 0.1, 0.1, w, kNow, 0).emotional_state,
            std::nullopt);
  EXPECT_EQ(make_standard_result(row_with(0.5, 100, 0), "d", 0.1, 0.1, w, kNow, 0).why_retrieved,
            (std::vector<std::string>{"recent"}));
}

TEST(RecallQueryTest, NewQueryAndSetters) {
  RecallQuery fresh({0.5f, 0.25f}, 7);
  EXPECT_EQ(fresh.top_k, 7u);
  EXPECT_EQ(fresh.query_embedding, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_FALSE(fresh.time_window || fresh.certainty_min || fresh.memory_type ||
               fresh.query_text || fresh.namespace_ || fresh.domain || fresh.source || fresh.order);
  EXPECT_FALSE(fresh.include_consolidated || fresh.expand_entities || fresh.skip_reinforce ||
               fresh.include_superseded);

  RecallQuery q = RecallQuery({1.0f}, 3)
                      .with_namespace("first")
                      .with_namespace("second")
                      .with_memory_type("episodic")
                      .with_domain("work")
                      .with_source("user")
                      .with_expand_entities("who is Ada?");
  EXPECT_EQ(q.namespace_, "second");
  EXPECT_EQ(q.memory_type, "episodic");
  EXPECT_EQ(q.domain, "work");
  EXPECT_EQ(q.source, "user");
  // with_expand_entities sets two fields, the flag and the query text.
  EXPECT_TRUE(q.expand_entities);
  EXPECT_EQ(q.query_text, "who is Ada?");
}

}  // namespace
}  // namespace vexlordb::recall
