#include "recall/current_statements.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/statement_readings.h"
#include "recall/pipeline_test_support.h"

namespace vexlordb::recall {
namespace {

using ::testing::ElementsAre;
using testing::axis;
using testing::at_cosine;
using testing::find_rid;
using testing::has_reason;
using testing::rids_of;

readings::StoredReading stored(std::string rid, std::string value, bool negated = false) {
  readings::StoredReading r;
  r.memory_rid = std::move(rid);
  r.value_key = std::move(value);
  r.negated = negated;
  return r;
}

// Of a one-value attribute the newest reading is current; of one holding
// several, the newest of each value (its denial included), each memory
// once, up to the limit.
TEST(CurrentStatementsTest, NewestReadingOfTheFactOrOfEachValue) {
  const std::vector<readings::StoredReading> newest_first = {
      stored("m5", "german", true), stored("m4", "french"), stored("m3", "german"),
      stored("m4", "spanish"),      stored("m1", "french"),
  };
  struct Case {
    std::string name;
    bool one_value;
    size_t limit;
    std::vector<size_t> current;
  };
  const std::vector<Case> cases = {
      {"one value", true, 10, {0}},
      {"several values", false, 10, {0, 1}},  // m4 once; m3 and m1 are older
      {"bounded", false, 1, {0}},
      {"a limit of 0 is one", false, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(current_statements(newest_first, c.one_value, c.limit), c.current);
  }
  EXPECT_TRUE(current_statements({}, true, 10).empty());
}

class CurrentFirstTest : public testing::RecallTest {
 protected:
  // A memory created `age` seconds ago at cosine `cosine` to the query.
  std::string memory(double cosine, double age, std::string text = "a stored memory") {
    return add(at_cosine(cosine, 1), std::move(text),
               [&](testing::StoredMemory& m) { m.created_at = now_secs() - age; });
  }

  void conflict(const std::string& a, const std::string& b, const std::string& status,
                const std::optional<std::string>& winner = std::nullopt) {
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
          "memory_b, detected_at, detected_by, detection_reason, winner_rid, hlc, origin_actor) "
          "VALUES (?1, 'temporal', 'medium', ?2, ?3, ?4, 1, 'actor', 'why', ?5, x'00', 'actor')",
          new_id(), status, a, b, winner);
    });
  }

  // Reads the memory's statements as its extraction would.
  void read(const std::string& rid, const std::string& text) {
    db_->write([&](Connection& c) {
      return readings::write_readings_of_text_in_tx(c, db_->encryption(), rid, text);
    });
  }

  std::string remember(const std::string& text, double cosine, double age,
                       const std::string& ns = "default") {
    const std::string rid = add(at_cosine(cosine, 2), text, [&](testing::StoredMemory& m) {
      m.created_at = now_secs() - age;
      m.namespace_ = ns;
    });
    read(rid, text);
    return rid;
  }

  // Fillers nearer the query than anything a case compares.
  void fillers(size_t n) {
    for (size_t i = 0; i < n; ++i) memory(0.97 - 0.001 * static_cast<double>(i), 10.0);
  }
};

// The newer of two hits of one open conflict ranks above the older; of a
// resolved one, its winner; a successor above the memory it supersedes.
// Nothing moves for a conflict kept both ways or dismissed. A newer hit
// below the cut is lifted in above the older.
TEST_F(CurrentFirstTest, NewerOfTwoContradictingHitsRanksAbove) {
  struct Case {
    std::string name;
    std::function<void(const std::string& older, const std::string& newer)> relate;
    bool newer_first;
  };
  const std::vector<Case> cases = {
      {"open", [&](auto& o, auto& n) { conflict(o, n, "open"); }, true},
      {"open, written the other way", [&](auto& o, auto& n) { conflict(n, o, "open"); }, true},
      {"resolved for the newer", [&](auto& o, auto& n) { conflict(o, n, "resolved", n); }, true},
      {"resolved for the older", [&](auto& o, auto& n) { conflict(n, o, "resolved", o); }, false},
      {"resolved keeping both", [&](auto& o, auto& n) { conflict(o, n, "resolved"); }, false},
      {"dismissed", [&](auto& o, auto& n) { conflict(o, n, "dismissed"); }, false},
      {"superseded", [&](auto& o, auto& n) { supersede(n, o); }, true},
      {"unrelated", [](auto&, auto&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fillers(3);
    const std::string older = memory(0.9, 1000);
    const std::string newer = memory(0.5, 10);
    c.relate(older, newer);
    // The memory a successor supersedes is served only when asked for.
    RecallQuery q = query(5);
    q.include_superseded = true;
    const std::vector<RecallResult> hits = recall(q);
    ASSERT_EQ(hits.size(), 5u);
    const std::string& above = c.newer_first ? newer : older;
    const std::string& below = c.newer_first ? older : newer;
    EXPECT_EQ(hits[3].rid, above);
    EXPECT_EQ(hits[4].rid, below);
    EXPECT_EQ(has_reason(hits[3], "newer_first"), c.newer_first);
    EXPECT_EQ(hits[3].scores.contributions.current > 0, c.newer_first);
    if (!c.newer_first) continue;
    EXPECT_NEAR(hits[3].score - hits[4].score, kCurrentLift, 1e-9);
    q.top_k = 4;
    EXPECT_EQ(rids_of(recall(q)).back(), newer) << "lifted in above the cut";
  }
}

// A chain of changes: each newer above the one before, whatever their
// similarity.
TEST_F(CurrentFirstTest, AChainOfChangesIsServedNewestFirst) {
  const std::string first = memory(0.9, 3000);
  const std::string second = memory(0.8, 2000);
  const std::string third = memory(0.7, 1000);
  conflict(first, second, "resolved", second);
  conflict(third, second, "open");
  EXPECT_THAT(rids_of(recall(query(3))), ElementsAre(third, second, first));
}

// A question about one fact brings the memory stating its current value
// first, however little it shares with the question, and only among what
// the recall's filters admit.
TEST_F(CurrentFirstTest, QuestionServesTheCurrentStatementFirst) {
  fillers(12);
  const std::string bristol = remember("I live in Bristol.", 0.95, 5000);
  remember("My parents live in Cardiff.", 0.95, 100);
  const std::string bath = remember("Finally settled in Bath, boxes everywhere", 0.05, 1000);
  const std::string work = remember("I live in Leeds these days.", 0.05, 10, "work");

  RecallQuery q = query(5);
  q.query_text = "Where do I live?";
  const std::vector<RecallResult> any = recall(q);
  ASSERT_FALSE(any.empty());
  EXPECT_EQ(any[0].rid, work);  // the newest in every namespace

  q.namespace_ = "default";
  const std::vector<RecallResult> hits = recall(q);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].rid, bath);
  EXPECT_TRUE(has_reason(hits[0], "current_statement"));
  EXPECT_GT(hits[0].scores.contributions.current, 0.0);
  const RecallResult* old = find_rid(hits, bristol);
  if (old != nullptr) {
    EXPECT_FALSE(has_reason(*old, "current_statement"));
  }

  // Found far below the candidates the finishing stage checks for
  // superseded memories, which drops the rest.
  fillers(30);
  q.top_k = 2;
  ASSERT_TRUE(db_->status_read_policy());
  EXPECT_EQ(rids_of(recall(q)).front(), bath);

  // Without the question nothing is lifted.
  q.query_text = "boxes";
  for (const RecallResult& r : recall(q)) EXPECT_FALSE(has_reason(r, "current_statement"));
}

// Of an attribute that holds several values, each current one comes first.
TEST_F(CurrentFirstTest, EveryCurrentValueOfAManyValuedFactComesFirst) {
  fillers(12);
  const std::string french = remember("I speak French.", 0.1, 300);
  const std::string german = remember("I speak German.", 0.1, 200);
  RecallQuery q = query(6);
  q.query_text = "What languages do I speak?";
  const std::vector<RecallResult> hits = recall(q);
  ASSERT_GE(hits.size(), 2u);
  EXPECT_THAT((std::vector<std::string>{hits[0].rid, hits[1].rid}),
              ::testing::UnorderedElementsAre(french, german));
}

}  // namespace
}  // namespace vexlordb::recall
