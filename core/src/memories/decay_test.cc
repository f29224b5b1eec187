/*
 * Checks the decay report against real databases, in memory and encrypted on disk. The first test
 * writes chosen importances, half-lives and ages straight into the rows, then compares scores and
 * the sets of rids reported at several thresholds. The second damages stored values step by step
 * and checks which rows drop out; its steps build on each other, so their order matters.
 */
#include "memories/decay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "base/time.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::store_memory;

// half_life and last_access are both in seconds, so ages in days are multiplied by this.
constexpr double kDay = 86400.0;
constexpr double kWeek = 7 * kDay;

TEST(DecayTest, ScoresAndThresholdTable) {
  auto db = VexlorDB::open(":memory:", 4);
  const double now = now_secs();
  struct Row {
    std::string rid;
    double importance, half_life, days_ago;
    std::string status = "active";
  };
  const std::vector<Row> rows = {
      {"week", 0.5, kWeek, 7},         // 0.25
      {"month", 0.5, kWeek, 30},       // 0.5 * 2^(-30/7) ~ 0.0255
      {"forty", 0.5, kWeek, 40},       // past log2(50) half-lives: below 0.01
      {"zero_hl", 0.5, 0, 0},          // scores 0.0
      {"neg_hl", 0.5, -5, 0},          // scores 0.0
      {"future", 0.5, kWeek, -7},      // 1.0, negative days
      {"negative", -0.2, kWeek, 0},    // below every non-negative threshold
      {"gone", 0.5, kWeek, 400, "tombstoned"},
      {"merged", 0.5, kWeek, 400, "consolidated"},
  };
  // The columns are set by a direct update to give each row an exact score. decay reads the clock
  // again later, so scores that depend on age are compared with a tolerance.
  for (const Row& r : rows) {
    store_memory(*db, {.rid = r.rid, .text = str_cat("text of ", r.rid), .status = r.status});
    db->writer()->execute(
        "UPDATE memories SET importance = ?1, half_life = ?2, last_access = ?3 WHERE rid = ?4",
        r.importance, r.half_life, now - r.days_ago * kDay, r.rid);
  }
  // Keyed by rid, so the checks don't depend on the order of the rows.
  auto reported = [&](double threshold) {
    std::map<std::string, DecayedMemory> out;
    for (DecayedMemory& m : decay(*db, threshold)) out[m.rid] = m;
    return out;
  };

  // The highest score here is 1.0, so a threshold of 10 lets every active row through: nine rows
  // less the tombstoned and the consolidated one.
  std::map<std::string, DecayedMemory> all = reported(10.0);
  EXPECT_EQ(all.size(), 7u);  // only active rows
  EXPECT_NEAR(all["week"].current_score, 0.25, 1e-6);
  EXPECT_NEAR(all["week"].days_since_access, 7.0, 1e-3);
  EXPECT_NEAR(all["month"].current_score, 0.5 * std::exp2(-30.0 / 7.0), 1e-6);
  EXPECT_EQ(all["zero_hl"].current_score, 0.0);
  EXPECT_EQ(all["neg_hl"].current_score, 0.0);
  EXPECT_NEAR(all["future"].current_score, 1.0, 1e-6);
  EXPECT_LT(all["future"].days_since_access, 0.0);
  EXPECT_EQ(all["week"].text, "text of week");
  EXPECT_EQ(all["week"].memory_type, "episodic");
  EXPECT_EQ(all["week"].original_importance, 0.5);

  struct Case {
    double threshold;
    std::set<std::string> expected;
  };
  // 0.01 and 0.03 lie on either side of month's 0.0255, while forty, at 0.5 * 2^(-40/7) or about
  // 0.0095, is under both. At -1.0 even the score of -0.2 is too high, and NaN compares false with
  // everything.
  const std::vector<Case> cases = {
      {0.01, {"forty", "zero_hl", "neg_hl", "negative"}},
      {0.0, {"negative"}},  // 0.0 is not below 0.0
      {0.03, {"month", "forty", "zero_hl", "neg_hl", "negative"}},
      {-1.0, {}},
      {std::nan(""), {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> got;
    for (const auto& [rid, m] : reported(c.threshold)) got.insert(rid);
    EXPECT_EQ(got, c.expected) << c.threshold;
  }

  // An equal score is not reported.
  db->writer()->exec("UPDATE memories SET half_life = 0, importance = 0.3");
  // With a half-life of 0 each score is exactly 0.0, also for the row whose importance was
  // negative.
  EXPECT_TRUE(reported(0.0).empty());
  // The report writes nothing.
  EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(DecayTest, EmptyDatabaseAndDamagedRows) {
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), 4, std::vector<uint8_t>(32, 1));
  EXPECT_TRUE(decay(*db, 0.01).empty());
  store_memory(*db, {.rid = "kept", .text = "sealed"});
  store_memory(*db, {.rid = "faded", .text = "sealed faded"});
  db->writer()->exec("UPDATE memories SET half_life = 0 WHERE rid = 'faded'");
  // An ASSERT, since the next line indexes the first element and must not run on an empty result.
  ASSERT_EQ(decay(*db, 0.01).size(), 1u);
  EXPECT_EQ(decay(*db, 0.01)[0].text, "sealed faded");
  // A damaged text above the threshold is never opened.
  db->writer()->exec("UPDATE memories SET text = 'not sealed' WHERE rid = 'kept'");
  // The one row left is faded; kept still scores above the threshold.
  EXPECT_EQ(decay(*db, 0.01).size(), 1u);
  // A damaged memory below it is left out of the report.
  db->writer()->exec("UPDATE memories SET text = 'not sealed' WHERE rid = 'faded'");
  EXPECT_TRUE(decay(*db, 0.01).empty());
  // Brings kept below the threshold too, so its damaged text is now reached and the row is left
  // out.
  db->writer()->exec("UPDATE memories SET half_life = 0 WHERE rid = 'kept'");
  EXPECT_TRUE(decay(*db, 0.01).empty());
  db->writer()->exec("UPDATE memories SET half_life = 1e9 WHERE rid = 'kept'");
  // A value of the wrong storage class is damage alike, in any column.
  db->writer()->exec("UPDATE memories SET half_life = 0, importance = 'high' WHERE rid = 'kept'");
  // The importance is read with checked_double before any score is computed, so the text value
  // stops the row there.
  EXPECT_TRUE(decay(*db, 0.01).empty());
  db->writer()->exec(
      "UPDATE memories SET importance = 0.5, domain = x'00', text = (SELECT text FROM memories "
      "WHERE rid = 'faded') WHERE rid = 'kept'");
  EXPECT_TRUE(decay(*db, 0.01).empty());
}

}  // namespace
}  // namespace vexlordb::memories
