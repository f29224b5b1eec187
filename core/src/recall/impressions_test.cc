/*
 * Covers the query hash and the logging of served hits, from result list to stored columns. The
 * hash test compares against fixed reference values. The fixture opens a fresh in-memory database
 * for each test, logs made-up hits through log_recall_impressions inside a write transaction, and
 * the tests then read the table back with SQL. Together they pin down row order, duplicate
 * handling, NULL columns and the split into several statements.
 */
#include "recall/impressions.h"

#include <gtest/gtest.h>

#include "engine/engine_test_support.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;

TEST(QueryHash, FnvOneA64OverLittleEndianFloatBytes) {
  struct Case {
    std::vector<float> vector;
    const char* hash;
  };
  // Reference values computed independently over struct.pack('<f', ...).
  const Case cases[] = {
      {{}, "cbf29ce484222325"},  // the offset basis
      {{1.0f}, "4b72477f9c5c2f98"},
      {{0.0f}, "4d25767f9dce13f5"},
      {{1.0f, -2.5f, 0.125f}, "00f39769ef34f0e2"},  // leading zeros kept
  };
  for (const Case& c : cases) EXPECT_EQ(query_hash(c.vector), c.hash);
}

// Gives each feature a different value, so a swapped column shows up. The evidence fields keep
// their defaults, which the evidence test relies on.
RecallResult shown(std::string rid, double score, std::vector<std::string> why = {}) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  r.valence = -0.6;
  r.scores.similarity = 0.9;
  r.scores.decay = 0.8;
  r.scores.recency = 0.7;
  r.scores.importance = 0.6;
  r.scores.valence_multiplier = 1.3;
  r.why_retrieved = std::move(why);
  return r;
}

class ImpressionsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  std::string log(const std::vector<RecallResult>& served,
                  const std::optional<std::string>& ns = std::nullopt) {
    // write supplies the transaction that log_recall_impressions expects its caller to hold; 7 is
    // the weight generation the rows must carry.
    return db_->write([&](Connection& c) {
      return log_recall_impressions(*db_, c, served, query_, ns, 7);
    });
  }

  std::shared_ptr<VexlorDB> db_;
  std::vector<float> query_{1.0f, -2.5f, 0.125f};
};

TEST_F(ImpressionsTest, OneRowPerHitInServedOrder) {
  const std::string episode = log({shown("a", 0.9, {"vector", "keyword_reserved"}),
                                   shown("b", 0.5, {"keyword_match"}),
                                   shown("c", 0.4, {"keyword_matched", "vector"}),
                                   shown("a", 0.1)},  // served twice: the first rank stays
                                  "default");
  EXPECT_EQ(episode.size(), 36u);

  ConnectionGuard c = db_->writer();
  Statement st = c->prepare(
      "SELECT episode_id, rid, rank, f_similarity, f_decay, f_recency, f_importance, f_valence, "
      "keyword_boosted, score, weight_generation, namespace, query_hash, created_at FROM "
      "recall_impressions ORDER BY rank");
  struct Expect {
    const char* rid;
    int64_t rank;
    int64_t boosted;
    double score;
  };
  // Only three rows for four hits: the second "a", at rank 3, is ignored. "c" is not boosted
  // because its reason only resembles "keyword_match".
  const Expect expected[] = {{"a", 0, 1, 0.9}, {"b", 1, 1, 0.5}, {"c", 2, 0, 0.4}};
  std::optional<double> created;
  for (const Expect& e : expected) {
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), episode);
    EXPECT_EQ(st.column_text(1), e.rid);
    EXPECT_EQ(st.column_int64(2), e.rank);
    // Exact comparison is fine here, since SQLite stores a REAL as the same 8-byte double.
    EXPECT_EQ(st.column_double(3), 0.9);
    EXPECT_EQ(st.column_double(4), 0.8);
    EXPECT_EQ(st.column_double(5), 0.7);
    EXPECT_EQ(st.column_double(6), 0.6);
    EXPECT_EQ(st.column_double(7), -0.6);  // the valence, not the multiplier
    EXPECT_EQ(st.column_int64(8), e.boosted) << e.rid;
    EXPECT_EQ(st.column_double(9), e.score);
    EXPECT_EQ(st.column_int64(10), 7);
    EXPECT_EQ(st.column_text(11), "default");
    EXPECT_EQ(st.column_text(12), "00f39769ef34f0e2");
    // From the second row on, the time must equal that of the row before: one clock reading per
    // episode.
    if (created) {
      EXPECT_EQ(st.column_double(13), *created);
    }
    created = st.column_double(13);
  }
  EXPECT_FALSE(st.step());
}

// A long list goes in several statements: every rank once, in order, and a
// rid served again in a later statement keeps its first rank.
TEST_F(ImpressionsTest, LongListsKeepEveryRankAndFirstRanks) {
  std::vector<RecallResult> served;
  // 40 hits need three statements, of 16, 16 and 8 rows.
  for (int i = 0; i < 40; ++i) {
    std::string rid = "r";
    rid += std::to_string(i);
    served.push_back(shown(rid, 1.0 - i / 100.0));
  }
  // Position 35 falls in the third statement and repeats a rid from the first, so the duplicate is
  // met across statements.
  served[35].rid = "r3";
  log(served);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_impressions"), 39);
  EXPECT_EQ(query_int(*db_, "SELECT rank FROM recall_impressions WHERE rid = 'r3'"), 3);
  // Ranks 0 to 39 sum to 780; without the ignored 35 that leaves 745. The gap stays, as later
  // ranks are not renumbered.
  EXPECT_EQ(query_int(*db_, "SELECT SUM(rank) FROM recall_impressions"), 39 * 40 / 2 - 35);
  EXPECT_EQ(query_int(*db_, "SELECT rank FROM recall_impressions WHERE rid = 'r39'"), 39);
}

TEST_F(ImpressionsTest, NoNamespaceIsNullAndEpisodesDiffer) {
  const std::string first = log({shown("a", 0.9)});
  const std::string second = log({shown("a", 0.9)});
  EXPECT_NE(first, second);
  // Both rows for "a" are kept: a repeated rid is dropped only within one episode.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_impressions WHERE namespace IS NULL"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(DISTINCT query_hash) FROM recall_impressions"), 1);
}

TEST_F(ImpressionsTest, EmptyListWritesNothing) {
  const std::string a = log({});
  const std::string b = log({});
  // Ids are made even when nothing is stored.
  EXPECT_NE(a, b);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_impressions"), 0);
}

// The evidence recall weighed is stored beside the features; a hit the
// pipeline did not score (one a link led to) stores no similarity
// evidence, so that the learning leaves it out.
TEST_F(ImpressionsTest, StoresTheEvidenceTheScoreWeighed) {
  RecallResult scored = shown("a", 1.4, {"keyword_match"});
  scored.scores.similarity_evidence = 0.75;
  scored.scores.keyword_evidence = 0.5;
  scored.scores.fixed_part = 0.125;
  // "b" sets no evidence, so its row shows what the defaults turn into.
  log({scored, shown("b", 0.3)});
  ConnectionGuard c = db_->writer();
  Statement st = c->prepare(
      "SELECT rid, f_relative_similarity, f_keyword, f_fixed_part FROM recall_impressions "
      "ORDER BY rank");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_double(1), 0.75);
  EXPECT_EQ(st.column_double(2), 0.5);
  EXPECT_EQ(st.column_double(3), 0.125);
  ASSERT_TRUE(st.step());
  // Checks the type, because SQLite returns 0.0 when a NULL is read as a double, which would look
  // like real evidence of zero.
  EXPECT_EQ(st.column_type(1), SQLITE_NULL);
  EXPECT_EQ(st.column_double(2), 0.0);
  EXPECT_EQ(st.column_double(3), 0.0);
}

}  // namespace
}  // namespace vexlordb::recall
