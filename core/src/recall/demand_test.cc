/*
 * Checks how query texts become keys, how served hits reduce to one similarity, and how the
 * recall_demand table collects and reports both. The table tests call the pure functions directly.
 * The fixture tests each start with a new in-memory database, fill it through ask (the real
 * recording path) or put (rows stored exactly as given), and read it back by SQL or through
 * knowledge_gaps.
 */
#include "recall/demand.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/engine_test_support.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;

TEST(NormalizeQuery, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"What's the plan??", "what's the plan"},
      {"  what's   the PLAN ", "what's the plan"},
      {"U.S.A.", "u.s.a"},
      {"?!", ""},
      {"   ", ""},
      {"", ""},
      {"end . ? !", "end"},                          // blanks mixed into the tail
      {"Tab\tand\nnew\u00A0line", "tab and new line"},  // Unicode white space
      {"\u00DCBER \u03A3\u039F\u03A3", "\u00FCber \u03C3\u03BF\u03C2"},  // final sigma
      {"why? really", "why? really"},                // only the tail is trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_query(c.in), c.out) << c.in;
}

TEST(BestServedSimilarity, Table) {
  // Sets only the similarity of each hit, so the result cannot come from the hit's score.
  auto with = [](std::vector<double> similarities) {
    std::vector<RecallResult> served;
    for (double s : similarities) {
      RecallResult r;
      r.scores.similarity = s;
      served.push_back(std::move(r));
    }
    return best_served_similarity(served);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(with({}), 0.0);
  EXPECT_EQ(with({0.2, 0.7, 0.4}), 0.7);  // the best, wherever it is served
  EXPECT_EQ(with({-0.3, -0.1}), 0.0);     // no hit closer than orthogonal
  // NaN compares false with everything, so a careless maximum would depend on order; a NaN on each
  // side of 0.25 covers both orders.
  EXPECT_EQ(with({nan, 0.25, nan}), 0.25);
  EXPECT_EQ(with({nan}), 0.0);
}

class DemandTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // Records inside write() because record_recall_demand needs the caller's transaction. The time
  // of asking is not passed, so row() leaves that column out.
  void ask(const std::optional<std::string>& ns, std::string_view text, double top,
           size_t n) {
    db_->write([&](Connection& c) { record_recall_demand(*db_, c, ns, text, top, n); });
  }
  // One row as "namespace|query_norm|sample_text|count|sum_top_score|sum_results".
  std::string row(const std::string& ns, const std::string& norm) {
    // Declared before the statement so that it is destroyed after it: the connection must outlive
    // what was prepared on it.
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT namespace || '|' || query_norm || '|' || sample_text || '|' || count || '|' || "
        "sum_top_score || '|' || sum_results FROM recall_demand WHERE namespace = ?1 AND "
        "query_norm = ?2");
    st.bind_all(ns, norm);
    return st.step() ? st.column_text(0) : "<none>";
  }
  // ?2 fills both the key and the sample text, and ?3 both count and sum_results, so a positive
  // count always averages 1 result. The closing 1.0 is read back as last_seen.
  void put(const std::string& ns, const std::string& q, int64_t count, double sum_top) {
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO recall_demand VALUES (?1, ?2, ?2, ?3, ?4, ?3, 1.0)", ns, q, count,
          sum_top);
    });
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(DemandTest, EqualQueriesShareARowAndKeepTheLatestWording) {
  ask(std::nullopt, "What's the plan??", 0.5, 3);
  ask(std::nullopt, "  what's   the PLAN ", 0.25, 1);
  // 0.5 + 0.25 and 3 + 1; both fractions are exact in binary, so comparing the sum as text is
  // stable.
  EXPECT_EQ(row("", "what's the plan"), "|what's the plan|  what's   the PLAN |2|0.75|4");
  ask(std::nullopt, "?!", 0.9, 1);  // nothing to key on
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_demand"), 1);
}

TEST_F(DemandTest, NamespaceBuckets) {
  ask(std::nullopt, "q", 0.0, 0);
  ask(std::string(""), "q", 0.0, 0);
  ask(std::string(" \t"), "q", 0.0, 0);
  ask(std::string(" work"), "q", 0.0, 0);
  ask(std::string("work"), "q", 0.0, 0);
  EXPECT_EQ(row("", "q"), "|q|q|1|0.0|0");  // a recall that found nothing
  // The empty and the blank namespace share this row, hence a count of 2.
  EXPECT_EQ(row("default", "q"), "default|q|q|2|0.0|0");
  EXPECT_EQ(row(" work", "q"), " work|q|q|1|0.0|0");
  EXPECT_EQ(row("work", "q"), "work|q|q|1|0.0|0");
}

TEST_F(DemandTest, CountsSaturateInsteadOfTurningReal) {
  ask(std::nullopt, "q", 0.1, 5);
  db_->write([&](Connection& c) {
    // The next asking adds 1 to count and 5 to sum_results, so both would overflow; SQLite turns
    // an overflowing integer sum into a real, which the typeof checks would reveal.
    c.execute(
        "UPDATE recall_demand SET count = 9223372036854775807, sum_results = "
        "9223372036854775806");
  });
  ask(std::nullopt, "q", 0.1, 5);
  EXPECT_EQ(query_int(*db_,
                      "SELECT count = 9223372036854775807 AND sum_results = 9223372036854775807 "
                      "AND typeof(count) = 'integer' AND typeof(sum_results) = 'integer' FROM "
                      "recall_demand"),
            1);
  ASSERT_EQ(knowledge_gaps(*db_, std::nullopt, 1, 1.0, 10).size(), 1u);
}

TEST_F(DemandTest, KnowledgeGapsOrderAndFilters) {
  put("", "five low", 5, 0.5);     // average 0.1
  put("", "five mid", 5, 1.5);     // average 0.3
  put("", "seven", 7, 2.73);       // average 0.39
  put("", "answered", 9, 4.05);    // average 0.45: above the threshold
  put("", "twice", 2, 0.0);        // below the minimum count
  put("work", "elsewhere", 9, 0.0);  // another bucket

  std::vector<std::string> got;
  for (const KnowledgeGap& g : knowledge_gaps(*db_, std::nullopt, 3, 0.4, 20)) {
    got.push_back(g.query);
  }
  // Count decides first, so "seven" leads despite the highest average of the three; the tie at 5
  // goes to the lower average, 0.1 before 0.3.
  EXPECT_EQ(got, (std::vector<std::string>{"seven", "five low", "five mid"}));

  // The limit cuts after ordering, so the single row left is "seven": 2.73 / 7 = 0.39.
  const std::vector<KnowledgeGap> top = knowledge_gaps(*db_, std::nullopt, 3, 0.4, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].count, 7u);
  EXPECT_DOUBLE_EQ(top[0].avg_top_score, 0.39);
  EXPECT_DOUBLE_EQ(top[0].avg_results, 1.0);
  EXPECT_EQ(top[0].last_seen, 1.0);

  ASSERT_EQ(knowledge_gaps(*db_, std::string("work"), 3, 0.4, 20).size(), 1u);
}

TEST_F(DemandTest, ZeroOrNegativeCountReadsWithoutNaN) {
  put("", "broken", -4, 2.0);
  // A minimum of -10 and a maximum average of 100 let the row through both filters, so its
  // arithmetic is what gets tested.
  const std::vector<KnowledgeGap> gaps = knowledge_gaps(*db_, std::nullopt, -10, 100.0, 20);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].count, 0u);
  EXPECT_EQ(gaps[0].avg_top_score, 2.0);  // divided by max(count, 1)
  // put stored -4 as sum_results too, and it is divided by 1; only the reported count is raised to
  // 0.
  EXPECT_EQ(gaps[0].avg_results, -4.0);
}

}  // namespace
}  // namespace vexlordb::recall
