/*
 * Checks the response to a recall at two levels. The parts that work on given values (assessment,
 * coverage outcome, channels, blending, disputes in readings) get hand-built hits and a fixed
 * clock, so expected confidences can be worked out on paper. Candidate counting, whole recalls,
 * refinement and filed conflicts run against an in-memory engine. Most tests walk a table of
 * cases, with a trace or message naming the one that failed.
 */
#include "recall/response.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"
#include "recall/demand.h"
#include "recall/learned_weights.h"
#include "recall/pipeline_test_support.h"
#include "recall/recall.h"

namespace vexlordb::recall {
namespace {

// "<prefix><i>", built without operator+ (whose inlined copy GCC 12 misreads
// under -Wrestrict).
std::string numbered_rid(std::string_view prefix, size_t i) {
  std::string out(prefix);
  out.append(std::to_string(i));
  return out;
}

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

// The clock is passed to assess_hits as an argument, so ages in these tests do not depend on when
// they run.
constexpr double kResponseNow = 1'700'000'000.0;
constexpr double kDaySpan = 86400.0;

// A hit with the given score and similarity, created at kResponseNow, certain.
RecallResult response_hit(std::string rid, double score, double similarity = 0.5) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  r.scores.similarity = similarity;
  r.created_at = kResponseNow;
  // Full certainty and an age of zero keep the low-certainty and the age reasons silent unless a
  // test changes these fields.
  r.certainty = 1.0;
  return r;
}

// Makes hits r0, r1 and so on in the order of the given scores, which should fall as a recall's
// would. Only the first gets top_similarity; the others get 0.1, so reading the similarity of a
// wrong hit would show.
std::vector<RecallResult> hits_with_scores(std::vector<double> scores, double top_similarity) {
  std::vector<RecallResult> out;
  for (size_t i = 0; i < scores.size(); ++i) {
    out.push_back(response_hit(numbered_rid("r", i), scores[i], i == 0 ? top_similarity : 0.1));
  }
  return out;
}

TEST(AssessHitsTest, WorkedConfidenceExample) {
  // Three hits scored 0.9, 0.7, 0.5; top similarity 0.8; three channels;
  // top_k 10: 0.35×0.8 + 0.25×0.4 + 0.2×0.75 + 0.2×0.3 = 0.59. The second
  // came through the graph.
  std::vector<RecallResult> hits = hits_with_scores({0.9, 0.7, 0.5}, 0.8);
  hits[1].why_retrieved.push_back("graph-connected via Alice");
  const ResponseAssessment a = assess_hits(hits, 10, {"hnsw", "fts5", "graph"}, 7, kResponseNow);
  EXPECT_NEAR(a.confidence, 0.59, 1e-12);
  EXPECT_LT(a.confidence, 0.6);  // so the response builds hints
  EXPECT_NEAR(a.summary.score_spread, 0.4, 1e-12);
  EXPECT_DOUBLE_EQ(a.summary.top_similarity, 0.8);
  EXPECT_EQ(a.summary.candidate_count, 7u);
  // ElementsAre fixes the order and the absence of further reasons as well as the texts. The gap
  // that makes the clear winner is 0.9 − 0.5, from the first hit to the third.
  EXPECT_THAT(a.certainty_reasons,
              ElementsAre("Strong semantic match (top similarity: 80%)",
                          "Sparse results: only 3/10 slots filled",
                          "Clear winner: top result stands out from the rest",
                          "Graph expansion contributed entity-linked memories"));
}

// The graph's reason says what the graph channel did, not that it ran: a
// hit it found or lifted names the entity it came through.
TEST(AssessHitsTest, TheGraphIsAReasonOnlyWhenAHitCameThroughIt) {
  const std::string graph = "Graph expansion contributed entity-linked memories";
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> why;  // each hit's why_retrieved
    bool reason;
  };
  // The link case looks much like a graph reason, but its text starts differently and must not
  // count.
  const Case cases[] = {
      {"no hits", {}, false},
      {"hits the graph did not reach", {{"semantic_match"}, {"keyword_match", "fts_sourced"}},
       false},
      {"a link, not the graph", {{"linked via supports from r0"}}, false},
      {"one hit the graph reached", {{"semantic_match"}, {"graph-connected via Alice Smith"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecallResult> hits;
    for (size_t i = 0; i < c.why.size(); ++i) {
      hits.push_back(response_hit(numbered_rid("r", i), 0.5, 0.5));
      hits.back().why_retrieved = c.why[i];
    }
    // Every case is given "graph" among its channels, so a reason drawn from the channel list
    // alone would fail the first three.
    const ResponseAssessment a =
        assess_hits(hits, 10, {"hnsw", "fts5", "graph"}, 5, kResponseNow);
    // Counting, and not just searching, also catches the reason being added more than once.
    EXPECT_EQ(std::count(a.certainty_reasons.begin(), a.certainty_reasons.end(), graph),
              c.reason ? 1 : 0);
    EXPECT_EQ(a.summary.sources_used, (std::vector<std::string>{"hnsw", "fts5", "graph"}));
  }
}

TEST(AssessHitsTest, NoHits) {
  // Nothing but the one channel adds to the confidence: 0.2 × 0.25 = 0.05.
  const ResponseAssessment a = assess_hits({}, 10, {"hnsw"}, 0, kResponseNow);
  EXPECT_THAT(a.certainty_reasons,
              ElementsAre("No matching memories found", "No results from 0 candidates"));
  EXPECT_NEAR(a.confidence, 0.05, 1e-12);
  EXPECT_EQ(a.summary.top_similarity, 0.0);
  EXPECT_EQ(a.summary.score_spread, 0.0);
}

TEST(AssessHitsTest, TopKZeroGivesZeroConfidence) {
  // All four channels are given on purpose: they would add 0.2 × 1.0 = 0.2 if a recall of no slots
  // were not set to zero.
  const ResponseAssessment a = assess_hits({}, 0, {"hnsw", "fts5", "graph", "valence"}, 3, kResponseNow);
  EXPECT_EQ(a.confidence, 0.0);
  EXPECT_THAT(a.certainty_reasons, Contains("No results from 3 candidates"));
}

TEST(AssessHitsTest, SimilarityBands) {
  struct Case {
    double similarity;
    std::string reason;
  };
  // The values 0.7 and 0.4 sit exactly on the lower edges of their bands. Zero and a negative
  // cosine share the last text although a hit exists.
  const Case cases[] = {
      {0.7, "Strong semantic match (top similarity: 70%)"},
      {0.4, "Moderate semantic match (top similarity: 40%)"},
      {0.05, "Weak semantic match (top similarity: 5%) — query may be outside stored knowledge"},
      {0.0, "No matching memories found"},
      {-0.2, "No matching memories found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.similarity);
    const ResponseAssessment a =
        assess_hits({response_hit("a", 0.5, c.similarity)}, 1, {"hnsw"}, 1, kResponseNow);
    EXPECT_EQ(a.certainty_reasons.front(), c.reason);
  }
}

TEST(AssessHitsTest, GapFillAgeAndCertaintyReasons) {
  const std::string ambiguous =
      "Ambiguous: multiple results scored similarly — consider refining query";
  const std::string clear = "Clear winner: top result stands out from the rest";
  // Each case lists the reasons it must and must not give; reasons in neither list are left
  // unchecked, so a case can look at one rule alone.
  struct Case {
    std::string name;
    std::vector<double> scores;
    size_t top_k;
    size_t old_hits;        // the first ones are 31 days old
    size_t uncertain_hits;  // the last ones have certainty 0.4
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The cases stand on both sides of each limit: a gap of 0.02 is below 0.05 and one of 0.4 above
  // 0.3; 4 of 10 slots is under half and 5 of 10 is not; 3 old hits of 5 are a majority and 2 of 4
  // are not.
  const Case cases[] = {
      {"close scores", {0.80, 0.78}, 2, 0, 0, {ambiguous}, {clear}},
      {"clear winner", {0.80, 0.40}, 2, 0, 0, {clear}, {ambiguous}},
      {"one hit is never ambiguous", {0.8}, 1, 0, 0, {}, {ambiguous, clear}},
      {"4 of 10 is sparse", {0.5, 0.5, 0.5, 0.5}, 10, 0, 0,
       {"Sparse results: only 4/10 slots filled"}, {}},
      {"5 of 10 is not sparse", {0.5, 0.5, 0.5, 0.5, 0.5}, 10, 0, 0, {},
       {"Sparse results: only 5/10 slots filled"}},
      {"3 of 5 old", {0.5, 0.5, 0.5, 0.5, 0.5}, 5, 3, 0,
       {"Note: 3/5 results are older than 30 days — information may be outdated"}, {}},
      {"2 of 4 old", {0.5, 0.5, 0.5, 0.5}, 4, 2, 0, {},
       {"Note: 2/4 results are older than 30 days — information may be outdated"}},
      {"low certainty", {0.5, 0.5, 0.5}, 3, 0, 2,
       {"2/3 results have low memory certainty (<50%) — treat with caution"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecallResult> hits = hits_with_scores(c.scores, 0.5);
    // One day past the 30-day limit, which is enough since the comparison is strict.
    for (size_t i = 0; i < c.old_hits; ++i) hits[i].created_at = kResponseNow - 31 * kDaySpan;
    // Counted from the end of the list, so the uncertain hits are not the top ones; a single one
    // would be enough for the reason.
    for (size_t i = 0; i < c.uncertain_hits; ++i) hits[hits.size() - 1 - i].certainty = 0.4;
    const ResponseAssessment a = assess_hits(hits, c.top_k, {"hnsw"}, 10, kResponseNow);
    for (const std::string& r : c.present) EXPECT_THAT(a.certainty_reasons, Contains(r));
    for (const std::string& r : c.absent) EXPECT_THAT(a.certainty_reasons, Not(Contains(r)));
  }
}

TEST(CoverageOutcomeTest, Table) {
  struct Case {
    uint64_t candidates;
    size_t hits;
    double top_similarity;
    std::string outcome;
  };
  // The second row has hits but no candidates, and the missing candidates decide. The rows at
  // 0.2499 and 0.25 show that a similarity equal to the threshold is a match.
  const Case cases[] = {
      {0, 0, 0.0, "no_matching_record"},
      {0, 3, 0.9, "no_matching_record"},  // pack hits only
      {5, 0, 0.0, "below_threshold"},
      {5, 2, 0.2499, "below_threshold"},
      {5, 2, 0.25, "matched"},
      {5, 2, 0.9, "matched"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coverage_outcome(c.candidates, c.hits, c.top_similarity, 0.25), c.outcome)
        << c.candidates << " candidates, " << c.hits << " hits, top " << c.top_similarity;
  }
}

TEST(SourcesUsedTest, Table) {
  struct Case {
    std::optional<std::string> text;
    bool expand;
    bool encrypted;
    std::vector<std::string> sources;
  };
  // "meeting notes" carries no sentiment and "great news" does, which is what separates the rows
  // with and without "valence". The encrypted rows lose "fts5" and nothing else.
  const Case cases[] = {
      {std::nullopt, false, false, {"hnsw"}},
      {std::nullopt, true, false, {"hnsw", "graph"}},
      {"meeting notes", false, false, {"hnsw", "fts5"}},
      {"meeting notes", false, true, {"hnsw"}},
      {"great news", true, false, {"hnsw", "fts5", "graph", "valence"}},
      {"great news", false, true, {"hnsw", "valence"}},
  };
  for (const Case& c : cases) {
    // The vector is only there to build the query; the channels do not depend on it.
    RecallQuery q({1.0f}, 5);
    q.query_text = c.text;
    q.expand_entities = c.expand;
    // The matcher compares the order as well as the names, so the fixed channel order is part of
    // what is tested.
    EXPECT_THAT(sources_used(q, c.encrypted), ElementsAreArray(c.sources))
        << c.text.value_or("<none>") << " expand " << c.expand << " encrypted " << c.encrypted;
  }
}

TEST(CountCandidatesTest, FiltersByStatusTypeNamespaceDomainSource) {
  auto db = VexlorDB::open(":memory:", 8);
  auto row = [](std::string status, std::string type, std::string ns, std::string domain,
                std::string source) {
    ScoringRow r;
    r.consolidation_status = std::move(status);
    r.memory_type = std::move(type);
    r.namespace_ = std::move(ns);
    r.domain = std::move(domain);
    r.source = std::move(source);
    return r;
  };
  // Rows go straight into the scoring cache with no memory stored, since the count reads nothing
  // else. Three are active, one is consolidated and one archived; the archived one is counted in
  // no case.
  db->cache_insert("a", row("active", "episodic", "n1", "work", "user"));
  db->cache_insert("b", row("active", "semantic", "n1", "work", "tool"));
  db->cache_insert("c", row("active", "episodic", "n2", "health", "user"));
  db->cache_insert("d", row("consolidated", "episodic", "n1", "work", "user"));
  db->cache_insert("e", row("archived", "episodic", "n1", "work", "user"));

  struct Case {
    std::string name;
    RecallQuery query;
    uint64_t count;
  };
  // The one-component vector does not fit the engine's dimension of 8, which does no harm because
  // counting never looks at it.
  RecallQuery all({1.0f}, 5);
  RecallQuery with_consolidated = all;
  with_consolidated.include_consolidated = true;
  // In the last case only "a" remains: "b" has another source, "c" another namespace, and "d" and
  // "e", which match both filters, are not active.
  Case cases[] = {
      {"active only", all, 3},
      {"with consolidated", with_consolidated, 4},
      {"type", RecallQuery({1.0f}, 5).with_memory_type("episodic"), 2},
      {"namespace", RecallQuery({1.0f}, 5).with_namespace("n1"), 2},
      {"domain", RecallQuery({1.0f}, 5).with_domain("health"), 1},
      {"source", RecallQuery({1.0f}, 5).with_source("tool"), 1},
      {"all filters", RecallQuery({1.0f}, 5).with_namespace("n1").with_source("user"), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_candidates(*db, c.query), c.count) << c.name;
}

TEST(BlendRefinementTest, BlendsOverTheShorterLengthAndNormalises) {
  // The third component, 5, has no partner in the refinement and must leave no trace, neither in
  // the size nor in the length used to normalise.
  const std::vector<float> original = {1.0f, 0.0f, 5.0f};
  const std::vector<float> refinement = {0.0f, 1.0f};
  const std::vector<float> b = blend_refinement(original, refinement);
  ASSERT_EQ(b.size(), 2u);
  // (0.4, 0.6) normalised.
  const float len = std::sqrt(0.4f * 0.4f + 0.6f * 0.6f);
  // The blend's length is √0.52, about 0.721, so the result is about (0.555, 0.832).
  EXPECT_FLOAT_EQ(b[0], 0.4f / len);
  EXPECT_FLOAT_EQ(b[1], 0.6f / len);
}

TEST(BlendRefinementTest, ZeroBlendIsPassedOnUnnormalised) {
  const std::vector<float> refinement = {2.0f, -4.0f, 1.0f};
  std::vector<float> original;
  // Chosen to cancel out: 0.6x + 0.4 × (−1.5x) = 0 for each component. Dividing by that zero
  // length would give NaN, so the blend has to come back as it is.
  for (float x : refinement) original.push_back(-1.5f * x);
  const std::vector<float> b = blend_refinement(original, refinement);
  ASSERT_EQ(b.size(), 3u);
  for (float x : b) EXPECT_FALSE(std::isnan(x));
  for (float x : b) EXPECT_NEAR(x, 0.0f, 1e-6f);
  // The shorter length is zero here, so there is nothing to blend.
  EXPECT_TRUE(blend_refinement({}, refinement).empty());
}

// An in-memory engine of dimension 8 with stored memories.
class ResponseTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // Memories differ by seed and, where a test asks for it, by namespace; everything else keeps the
  // defaults of StoredMemory.
  void store(const std::string& rid, int seed, const std::string& ns = "default") {
    testing::StoredMemory m;
    m.rid = rid;
    m.namespace_ = ns;
    m.embedding = testing::seeded_vector(8, seed);
    testing::store_memory(*db_, m);
  }
  // Lets a test see whether a recall left a record behind.
  int64_t impressions() { return testing::query_int(*db_, "SELECT COUNT(*) FROM recall_impressions"); }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(ResponseTest, EmptyDatabase) {
  // No query text is set, so the nearest-neighbour channel is the only one and the confidence is
  // 0.05, as for an empty list of hits.
  const RecallResponse r = recall_with_response(*db_, RecallQuery(testing::seeded_vector(8, 1), 5));
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.coverage.outcome, "no_matching_record");
  EXPECT_EQ(r.coverage.candidate_count, 0u);
  // With nothing learned yet, the threshold in use is the default one.
  EXPECT_DOUBLE_EQ(r.coverage.threshold_tau, LearnedWeights{}.gate_tau);
  EXPECT_TRUE(r.coverage.label_request.empty());
  EXPECT_NEAR(r.confidence, 0.05, 1e-12);
  EXPECT_THAT(r.certainty_reasons,
              ElementsAre("No matching memories found", "No results from 0 candidates"));
  // 0.05 lies under the 0.6 limit, so hints are built even though there are no hits to build them
  // from.
  EXPECT_THAT(r.hints, Contains(::testing::Field(&RefinementHint::hint_type, "keyword")));
}

TEST_F(ResponseTest, WrapsTheRecallAndAsksAboutAtMostTwoHits) {
  for (int i = 0; i < 4; ++i) store(numbered_rid("m", i), i);
  RecallQuery q(testing::seeded_vector(8, 2), 3);
  q.namespace_ = "default";
  RecallQuery plain = q;
  // The comparison recall runs first and must not reinforce anything, or it could change the
  // ranking that the second recall is checked against.
  plain.skip_reinforce = true;
  const std::vector<RecallResult> expected = recall(*db_, plain);

  q.skip_reinforce = true;
  const RecallResponse r = recall_with_response(*db_, q);
  ASSERT_EQ(r.results.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.results[i].rid, expected[i].rid);
  // Four memories pass the filters although top_k is 3: the count is not cut to the number of
  // slots.
  EXPECT_EQ(r.coverage.candidate_count, 4u);
  EXPECT_EQ(r.coverage.namespace_, "default");
  EXPECT_EQ(r.retrieval_summary.top_similarity, r.results.front().scores.similarity);
  EXPECT_EQ(r.coverage.top_similarity, r.retrieval_summary.top_similarity);
  EXPECT_LE(r.coverage.label_request.size(), 2u);
  EXPECT_FALSE(r.coverage.label_request.empty());
  EXPECT_EQ(impressions(), 0);  // skip_reinforce: nothing recorded
  // The confidence here depends on the generated vectors, so the hints are checked only when it
  // happens to reach the limit.
  if (r.confidence >= 0.6) {
    EXPECT_TRUE(r.hints.empty());
  }
}

TEST_F(ResponseTest, RefineLeavesOutSeenRidsAndRecordsNothing) {
  for (int i = 0; i < 6; ++i) store(numbered_rid("m", i), i);
  const std::vector<float> original = testing::seeded_vector(8, 1);
  const std::vector<float> refinement = testing::seeded_vector(8, 2);
  const std::vector<std::string> seen = {"m1", "m2"};
  const RecallResponse r =
      recall_refine(*db_, original, refinement, seen, 6, std::nullopt, std::nullopt, std::nullopt);
  // There are slots for all six memories, so leaving out the two already seen gives four.
  EXPECT_EQ(r.results.size(), 4u);
  for (const RecallResult& h : r.results) EXPECT_THAT(seen, Not(Contains(h.rid)));
  EXPECT_EQ(impressions(), 0);
  // The access counts show that no memory was reinforced, which the impressions alone would not
  // tell. COALESCE turns the NULL of a sum over no rows into 0.
  EXPECT_EQ(testing::query_int(*db_, "SELECT COALESCE(SUM(access_count), 0) FROM memories"), 0);
}

TEST_F(ResponseTest, RefineWithVectorsOfDifferentLengthsQueriesWithTheShorter) {
  store("m0", 0);
  // One component more than the engine's dimension. Blended with a vector of eight it is cut to
  // eight, as the blend takes the shorter length.
  const std::vector<float> longer(9, 1.0f);
  // Eight components: the engine's dimension, so the recall accepts it.
  const RecallResponse r = recall_refine(*db_, longer, testing::seeded_vector(8, 0), {}, 3,
                                         std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(r.results.size(), 1u);
  // Nine against nine would be a dimension the engine refuses.
  EXPECT_THROW(recall_refine(*db_, longer, longer, {}, 3, std::nullopt, std::nullopt,
                             std::nullopt),
               VexlorDbError);
}

// What reads a score's level keeps its meaning whatever scale the ranking
// reads its evidence on: the semantic-match reasons and the coverage read
// the first hit's cosine, the clear-winner and ambiguity reasons the score
// gaps between the first hits, and knowledge gaps the best cosine served.
// A poor lot's best hit stands out from the rest, yet its question is a
// knowledge gap; three equal answers are ambiguous; one exact answer is a
// clear winner, and no gap.
class ResponseLevelTest : public testing::RecallTest {};

TEST_F(ResponseLevelTest, ScoreLevelReadersKeepTheirMeaning) {
  const std::string clear = "Clear winner: top result stands out from the rest";
  const std::string ambiguous =
      "Ambiguous: multiple results scored similarly — consider refining query";
  struct Case {
    const char* name;
    // Kept as a function and run inside the loop, so each case fills the engine only when its turn
    // comes.
    std::function<void()> store;
    std::string match;  // the semantic-match reason
    std::vector<std::string> present, absent;
    bool gap;
  };
  // Adds twenty notes whose cosines climb from `from` in steps of 0.01, spread over axes 1 to 7.
  // Starting at 0.1 they end at 0.29, well below the answers at 0.8 and 1.0.
  auto fillers = [&](double from) {
    for (size_t i = 0; i < 20; ++i) {
      add(testing::at_cosine(from + 0.01 * static_cast<double>(i), 1 + i % 7),
          str_cat("filler note ", i));
    }
  };
  // The three equal answers share cosine and text, so nothing should part their scores. In the
  // last case 0.3 stands clear of the 0.05 around it and is still a weak match, being under 0.4;
  // only this case expects a gap.
  const Case cases[] = {
      {"one exact answer",
       [&] {
         add(testing::axis(0), "the harbour lantern");
         fillers(0.1);
       },
       "Strong semantic match (top similarity: 100%)", {clear}, {ambiguous}, false},
      {"three equal answers",
       [&] {
         for (size_t i = 1; i <= 3; ++i) add(testing::at_cosine(0.8, i), "the harbour lantern");
         fillers(0.1);
       },
       "Strong semantic match (top similarity: 80%)", {ambiguous}, {clear}, false},
      {"the best of a poor lot",
       [&] {
         add(testing::at_cosine(0.3, 2), "a note on something else");
         for (size_t i = 0; i < 30; ++i) add(testing::at_cosine(0.05, 1 + i % 7), "unrelated");
       },
       "Weak semantic match (top similarity: 30%) — query may be outside stored knowledge", {},
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, so it is called again here for each case; what one
    // case stores and asks should not reach the next.
    SetUp();
    c.store();
    RecallQuery q = query(5);
    q.query_text = "harbour lantern";
    const RecallResponse r = recall_with_response(*db_, q);
    ASSERT_FALSE(r.results.empty());
    // The semantic-match reason is the first one given, so it can be read from the front.
    EXPECT_EQ(r.certainty_reasons.front(), c.match);
    for (const std::string& reason : c.present) EXPECT_THAT(r.certainty_reasons, Contains(reason));
    for (const std::string& reason : c.absent) {
      EXPECT_THAT(r.certainty_reasons, Not(Contains(reason)));
    }
    EXPECT_EQ(r.coverage.top_similarity, r.results.front().scores.similarity);
    // Has to come before the gaps are read, so that what the recall put off writing is there to be
    // found.
    db_->flush_deferred();
    const std::vector<KnowledgeGap> gaps = knowledge_gaps(*db_, std::nullopt, 1, 0.4, 10);
    EXPECT_EQ(gaps.size(), c.gap ? 1u : 0u);
    // EXPECT_EQ does not stop the test, so the list is checked again before its first element is
    // read.
    if (c.gap && !gaps.empty()) {
      EXPECT_NEAR(gaps[0].avg_top_score, 0.3, 1e-6);
    }
  }
}

// A dispute between the leading hits takes the place of the top-gap
// reason; one still open (or found in the readings alone) leaves the gap out
// of the confidence, a settled one keeps it.
TEST(AssessHitsTest, ADisputeOfTheLeadingHitsReplacesTheTopGapReason) {
  using Kind = LeadingDispute::Kind;
  const std::string dash = " \u2014 verify before relying";
  struct Case {
    std::string name;
    LeadingDispute dispute;
    std::string reason;
    // True only for the settled cases, where the gap between the two hits still counts towards the
    // confidence.
    bool gap_counted;
  };
  // The values follow the order of LeadingDispute's fields: kind, newer, older, conflict type,
  // priority, holder, attribute, changes. Reordering that struct would silently change the meaning
  // of these rows.
  const std::vector<Case> cases = {
      {"open", {Kind::kOpen, "n", "o", "minor", "low", "", "", false},
       "Disputed: the top results are the two sides of an open minor conflict (low "
       "priority); the newer is n" + dash,
       false},
      {"open change", {Kind::kOpen, "n", "o", "temporal", "medium", "", "", false},
       "Changed: the top results are the two sides of an open temporal conflict (medium "
       "priority), a change the next maintenance cycle settles; the newer (n) is likely current",
       false},
      {"settled for the newer", {Kind::kSettled, "n", "o", "minor", "", "n", "", false},
       "Settled: the top results are the two sides of a resolved minor conflict; the newer (n) "
       "holds",
       true},
      {"settled for the older", {Kind::kSettled, "n", "o", "minor", "", "o", "", false},
       "Settled: the top results are the two sides of a resolved minor conflict; the older (o) "
       "holds",
       true},
      {"changed", {Kind::kReadings, "n", "o", "", "", "", "day of team meeting", true},
       "Changed: the top results give day of team meeting different values and no conflict is "
       "filed; the newer (n) is likely current",
       false},
      {"contradicted", {Kind::kReadings, "n", "o", "", "", "", "eye colour", false},
       "Contradiction: the top results state eye colour differently and no conflict is filed; "
       "the newer is n" + dash,
       false},
  };
  // Two hits with a gap of 0.5 are a clear winner when nothing is disputed. This makes the
  // replaced reason visible.
  const std::vector<RecallResult> hits = hits_with_scores({0.9, 0.4}, 0.8);
  const ResponseAssessment plain = assess_hits(hits, 2, {"hnsw"}, 2, kResponseNow);
  ASSERT_THAT(plain.certainty_reasons,
              Contains("Clear winner: top result stands out from the rest"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseAssessment a = assess_hits(hits, 2, {"hnsw"}, 2, kResponseNow, c.dispute);
    // The exact list shows that the dispute's text stands where the gap reason stood and that
    // neither gap reason is left.
    EXPECT_THAT(a.certainty_reasons,
                ElementsAre("Strong semantic match (top similarity: 80%)", c.reason));
    // Without a dispute the confidence is 0.28 + 0.125 + 0.05 + 0.2 = 0.655. An unsettled one
    // takes away 0.25 × 0.5 = 0.125 and leaves 0.53.
    EXPECT_NEAR(a.confidence, plain.confidence - (c.gap_counted ? 0.0 : 0.25 * 0.5), 1e-12);
  }
}

class LeadingDisputeTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // Files a conflict directly in the table. The type is "minor" and the priority "low" in every
  // row, and leaving out the winner stands for a conflict that kept both sides.
  void conflict(const std::string& a, const std::string& b, const std::string& status,
                double detected_at, const std::optional<std::string>& winner = std::nullopt) {
    db_->write([&](Connection& c) {
      // The id is made of both sides and the status, so one pair can be filed several times as
      // long as the order of its sides or the status differs.
      c.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
          "memory_b, detected_at, detected_by, detection_reason, winner_rid, hlc, origin_actor) "
          "VALUES (?1, 'minor', 'low', ?2, ?3, ?4, ?5, 'actor', 'why', ?6, x'00', 'actor')",
          str_cat(a, b, status), status, a, b, detected_at, winner);
    });
  }

  // Hits r0, r1, r2 (r1 the newest) with the given texts.
  static std::vector<RecallResult> hits(std::vector<std::string> texts) {
    std::vector<RecallResult> out;
    for (size_t i = 0; i < texts.size(); ++i) {
      out.push_back(response_hit(numbered_rid("r", i), 0.9 - 0.1 * static_cast<double>(i)));
      out.back().text = std::move(texts[i]);
      // Only r1 is later; r0 and r2 share one creation time, which gives the tie case used below.
      out.back().created_at = kResponseNow + (i == 1 ? 100 : 0);
    }
    return out;
  }

  std::shared_ptr<VexlorDB> db_;
};

// An open conflict between the first hit and the second or third names the
// dispute (the one detected last when there are several; before any
// resolved one); a resolved one names its winner; a conflict resolved
// keeping both, or not involving the first hit, names nothing.
TEST_F(LeadingDisputeTest, ConflictsBetweenTheFirstHitAndTheNextTwo) {
  using Kind = LeadingDispute::Kind;
  // The first check also shows that these texts give no dispute of their own, so whatever is found
  // later comes from the table.
  const std::vector<RecallResult> three = hits({"a", "b", "c"});
  EXPECT_EQ(find_leading_dispute(*db_, three).kind, Kind::kNone);

  // An open conflict, but between the second and third hits. It must not be reported, because only
  // disputes that involve the first hit count.
  conflict("r1", "r2", "open", 1);
  conflict("r0", "r1", "resolved", 1);  // kept both
  EXPECT_EQ(find_leading_dispute(*db_, three).kind, Kind::kNone);

  // The first hit is on the second side this time, so the other arm of the query has to find it.
  conflict("r1", "r0", "resolved", 2, "r0");
  LeadingDispute d = find_leading_dispute(*db_, three);
  EXPECT_EQ(d.kind, Kind::kSettled);
  EXPECT_EQ(d.holds_rid, "r0");
  // The winner r0 is the older of the two: which side holds and which is newer are told apart.
  EXPECT_EQ(d.newer_rid, "r1");

  // Both open rows involve the first hit. The one detected at 4 must win over the one at 3, and
  // both must come before the resolved rows.
  conflict("r2", "r0", "open", 3);
  conflict("r0", "r1", "open", 4);
  d = find_leading_dispute(*db_, three);
  EXPECT_EQ(d.kind, Kind::kOpen);
  EXPECT_EQ(d.newer_rid, "r1");
  EXPECT_EQ(d.older_rid, "r0");
  EXPECT_EQ(d.conflict_type, "minor");
  EXPECT_EQ(d.priority, "low");
  // With r1 gone only the conflict between r2 and r0 applies. The two were created at the same
  // time, so the first hit is given as the newer.
  EXPECT_EQ(find_leading_dispute(*db_, {three[0], three[2]}).newer_rid, "r0");
  EXPECT_EQ(find_leading_dispute(*db_, {three[0]}).kind, Kind::kNone);
}

// With nothing filed, the leading hits' readings tell a change or a
// contradiction of one fact of one subject from statements that agree.
TEST(DisputeInReadingsTest, OneFactStatedTwoWays) {
  using Kind = LeadingDispute::Kind;
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    Kind kind;
    bool changes;
  };
  // The third-hit case has an unrelated text in between, so the search must go on past the second
  // hit. The denial is a dispute but not a change, and two languages spoken do not exclude each
  // other.
  const std::vector<Case> cases = {
      {"a changed day",
       {"Our weekly team meeting is on Monday.",
        "Actually the team meeting is on Tuesday, not Monday."},
       Kind::kReadings, true},
      {"a changed home, third hit", {"I live in Bristol.", "Tea is nice.", "I live in Bath."},
       Kind::kReadings, true},
      {"a denial", {"I am allergic to peanuts.", "I am not allergic to peanuts."},
       Kind::kReadings, false},
      {"another subject", {"I live in Paris.", "My sister lives in Rome."}, Kind::kNone, false},
      {"values that go together", {"I speak French.", "I speak German."}, Kind::kNone, false},
      {"the same fact", {"I live in Bath.", "We live in Bath."}, Kind::kNone, false},
      {"one hit", {"I live in Bath."}, Kind::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecallResult> hits;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      hits.push_back(response_hit(numbered_rid("r", i), 0.5));
      hits.back().text = c.texts[i];
      // Each hit is created one second after the one before it, so in every dispute the first hit
      // is the older side.
      hits.back().created_at = kResponseNow + static_cast<double>(i);
    }
    const LeadingDispute d = dispute_in_readings(hits);
    EXPECT_EQ(d.kind, c.kind);
    // Without a dispute the remaining fields keep their defaults, and there is nothing more to
    // check.
    if (c.kind == Kind::kNone) continue;
    EXPECT_EQ(d.changes, c.changes);
    EXPECT_EQ(d.older_rid, "r0");
    EXPECT_FALSE(d.attribute.empty());
  }
}

}  // namespace
}  // namespace vexlordb::recall
