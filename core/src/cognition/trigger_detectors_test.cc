/*
 * Plants rows with chosen ages, importances, statuses and relations in an in-memory database, runs
 * a detector over them and checks the triggers it returns. The detectors read the wall clock
 * themselves, so rows are placed by their age in days, and results that depend on elapsed time are
 * compared within a small tolerance. Most tests share a fixture whose helpers write the rows; the
 * encrypted case opens its own database, and the sorting test needs none. The last two tests run
 * the detectors together, to check the merged order, the limit, and what one damaged row or one
 * failing query does to the whole call.
 */
#include "cognition/trigger_detectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/ids.h"
#include "base/random.h"
#include "base/time.h"
#include "cognition/trigger_test_support.h"
#include "conflicts/scan_test_support.h"
#include "engine/engine_test_support.h"

namespace vexlordb::cognition {
namespace {

using testing::exec;
using testing::kDaySecs;
using testing::MemoryRow;
using testing::put_claim;
using testing::put_memory;
using testing::query_int;

// GoogleTest builds a new fixture object for each test, so each starts from its own empty database
// and may delete rows or drop a view without touching the others.
class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // The row is taken by value, so the id filled in here never reaches the caller's copy. That lets
  // memories() pass one row without a rid n times and get a fresh id each time; a row that names
  // its rid would repeat it.
  void memory(MemoryRow row) {
    if (row.rid.empty()) row.rid = new_id();
    put_memory(*db_, row);
  }
  void memories(int n, MemoryRow row) {
    for (int i = 0; i < n; ++i) memory(row);
  }
  // The SQL numbers its parameters in column order, so priority is bound before status although
  // the arguments come the other way round. The age becomes an absolute detected_at, which is what
  // the detector compares with its own cutoff.
  void conflict(const std::string& status, const std::string& priority, double age_days) {
    exec(*db_,
         "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
         "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, "
         "'minor', ?2, ?3, 'a', 'b', ?4, 'me', 'r', x'00', 'me')",
         new_id(), priority, status, now_secs() - age_days * kDaySecs);
  }
  // Without a target each claim gets its own dst, such as "alice-works_at-0" and
  // "alice-works_at-1", so n is both the edge count and the number of distinct values. With a
  // target the claims share that dst and differ only in namespace, giving n edges but one value.
  void edges(const std::string& src, const std::string& rel, int n,
             const std::string& target = "") {
    for (int i = 0; i < n; ++i) {
      put_claim(*db_, {.src = src, .rel_type = rel,
                       .dst = target.empty() ? str_cat(src, "-", rel, "-", i) : target,
                       .namespace_ = str_cat("ns", i), .logged = false});
    }
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(DetectorTest, DecayReviewFiresBelowTheThresholdMostUrgentFirst) {
  // Halved every 10.4 days and idle for 10.4: 0.75 -> 0.375.
  memory({.rid = "half", .text = "the long text", .importance = 0.75,
          .half_life = 10.4 * kDaySecs, .valence = -0.5, .idle_days = 10.4});
  // With a half-life of 0 the detector takes the score as 0 instead of dividing by it, so urgency
  // equals the full importance, 0.6 * (1 - 0/0.6).
  memory({.rid = "no-half-life", .importance = 0.6, .half_life = 0});  // score 0: urgency 0.6
  memory({.rid = "fresh", .importance = 0.9, .idle_days = 0});        // score 0.9
  memory({.rid = "unimportant", .importance = 0.4, .half_life = 0});  // below 0.5
  memory({.rid = "gone", .importance = 0.9, .half_life = 0, .status = "consolidated"});

  const std::vector<Trigger> found = check_decay_triggers(*db_, 5, 0.5, 0.5);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].source_rids, std::vector<std::string>{"no-half-life"});
  EXPECT_DOUBLE_EQ(found[0].urgency, 0.6);
  const Trigger& t = found[1];
  EXPECT_EQ(t.trigger_type, "decay_review");
  // 0.75 is exact in binary and lies halfway between 0.7 and 0.8, so rounding ties to even gives
  // 0.8. The 10.4 idle days print as 10.
  EXPECT_EQ(t.reason, "Important memory (importance=0.8) has decayed to 0.375 after 10 days");
  // Urgency is the importance lost, 0.75 * (1 - 0.375/0.75) = 0.375. It is compared loosely
  // because the detector reads the clock slightly after the row was written.
  EXPECT_NEAR(t.urgency, 0.375, 1e-6);
  EXPECT_EQ(t.suggested_action, "ask_user_to_confirm_or_forget");
  EXPECT_EQ(t.context["text"], "the long text");
  EXPECT_EQ(t.context["type"], "episodic");
  EXPECT_EQ(t.context["original_importance"], 0.75);
  EXPECT_NEAR(t.context["current_score"].get<double>(), 0.375, 1e-6);
  EXPECT_NEAR(t.context["days_since_access"].get<double>(), 10.4, 1e-6);
  EXPECT_EQ(t.context["valence"], -0.5);

  EXPECT_EQ(check_decay_triggers(*db_, 1, 0.5, 0.5).size(), 1u);
  // A limit of 0 has to return before the scan: the heap would count as full while empty, and its
  // top would be read.
  EXPECT_TRUE(check_decay_triggers(*db_, 0, 0.5, 0.5).empty());
  // A score equal to the threshold does not fire: 0 is not below 0.
  EXPECT_TRUE(check_decay_triggers(*db_, 5, 0.5, 0.0).empty());
}

TEST_F(DetectorTest, DecayReviewKeepsTheMostUrgentWhereverTheyAre) {
  // Scanned by importance; the most urgent are neither the first nor the
  // first to fire.
  memory({.rid = "fresh", .importance = 0.95, .idle_days = 0});
  // One half-life has passed, so the score is 0.45, just under the 0.5 threshold, and the urgency
  // is also 0.45. It is the first row to fire but the weakest of those that do.
  memory({.rid = "half-faded", .importance = 0.9, .half_life = 2 * kDaySecs, .idle_days = 2});
  memory({.rid = "tie-1", .importance = 0.8, .half_life = 0});
  memory({.rid = "tie-2", .importance = 0.8, .half_life = 0});
  memory({.rid = "late", .importance = 0.85, .half_life = 0});
  memory({.rid = "low", .importance = 0.6, .half_life = 0});
  const auto rids = [&](uint64_t max) {
    std::vector<std::string> out;
    for (const Trigger& t : check_decay_triggers(*db_, max, 0.5, 0.5)) {
      out.push_back(t.source_rids[0]);
    }
    return out;
  };
  // The scan meets fresh, half-faded, late, then the ties. fresh does not fire; half-faded (0.45)
  // and late (0.85) fill the heap; tie-1 (0.8) pushes half-faded out. tie-2's importance of 0.8 is
  // not above the weakest kept urgency, 0.8, so the scan stops there.
  EXPECT_EQ(rids(2), (std::vector<std::string>{"late", "tie-1"}));  // equals in insertion order
  // Here the heap fills with half-faded, late and both ties. low still gets in, since its
  // importance of 0.6 is above half-faded's urgency of 0.45.
  EXPECT_EQ(rids(4), (std::vector<std::string>{"late", "tie-1", "tie-2", "low"}));
  EXPECT_EQ(rids(9), (std::vector<std::string>{"late", "tie-1", "tie-2", "low", "half-faded"}));
}

TEST(EncryptedDetectorTest, DecayReviewOpensOnlyTheTextsItReports) {
  std::vector<uint8_t> key(32);
  fill_random(key);
  std::shared_ptr<VexlorDB> db = VexlorDB::open_encrypted(":memory:", 8, key);
  put_memory(*db, {.rid = "r", .text = "sealed words", .importance = 0.6, .half_life = 0});
  // This row leads the scan by importance, but its score stays near 0.9, far above the 0.1
  // threshold. It never enters the list of firing rows, so its text is not fetched.
  put_memory(*db, {.rid = "quiet", .importance = 0.9, .idle_days = 0});
  exec(*db, "UPDATE memories SET text = 'not sealed' WHERE rid = 'quiet'");
  EXPECT_EQ(check_decay_triggers(*db, 5, 0.5, 0.1).at(0).context["text"], "sealed words");
  // A reported memory that does not open is damaged: left out.
  exec(*db, "UPDATE memories SET text = 'not sealed' WHERE rid = 'r'");
  EXPECT_TRUE(check_decay_triggers(*db, 5, 0.5, 0.1).empty());
}

TEST_F(DetectorTest, ConsolidationReadiness) {
  // An empty urgency means that no trigger is expected. Urgency is the episodic count over 50,
  // capped at 1: 25 gives 0.5 and 80 gives 1.0. A minimum of 0 or less is met even by an empty
  // store, which then raises a trigger of urgency 0.
  struct Case {
    int episodic, semantic;
    int64_t minimum;
    std::optional<double> urgency;
  };
  const Case cases[] = {
      {25, 0, 10, 0.5}, {80, 0, 10, 1.0}, {9, 0, 10, std::nullopt},
      {8, 4, 10, std::nullopt},  // 12 active, only 8 episodic
      {0, 0, 0, 0.0},     {0, 0, -5, 0.0},
  };
  for (const Case& c : cases) {
    exec(*db_, "DELETE FROM memories");
    memories(c.episodic, {});
    memories(c.semantic, {.type = "semantic"});
    // These rows are episodic by default, so they enter the total of episodic rows and must be
    // subtracted again for their status. In the case of 9 they would otherwise make 12 and pass
    // the minimum of 10.
    memories(3, {.status = "consolidated"});
    const std::vector<Trigger> found = check_consolidation_triggers(*db_, c.minimum);
    ASSERT_EQ(found.size(), c.urgency ? 1u : 0u) << c.episodic;
    if (!c.urgency) continue;
    EXPECT_EQ(found[0].urgency, *c.urgency);
    EXPECT_EQ(found[0].reason, str_cat(c.episodic, " episodic memories could be consolidated"));
    EXPECT_EQ(found[0].context, (nlohmann::json{{"episodic_count", c.episodic},
                                                {"total_active", c.episodic + c.semantic}}));
    EXPECT_TRUE(found[0].source_rids.empty());
    EXPECT_EQ(found[0].suggested_action, "run_consolidation");
  }
}

TEST_F(DetectorTest, ConflictEscalation) {
  // Over no open rows MAX yields NULL, which the query turns into 0, so an empty table reads as
  // not aged instead of failing.
  EXPECT_TRUE(check_conflict_escalation(*db_).empty());
  for (int i = 0; i < 5; ++i) conflict("open", "high", 10);
  conflict("resolved", "critical", 10);
  conflict("dismissed", "critical", 10);
  conflict("open", "critical", 2);  // six open, none aged critical
  std::vector<Trigger> found = check_conflict_escalation(*db_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "6 open conflicts need attention");
  EXPECT_DOUBLE_EQ(found[0].urgency, 0.6);
  EXPECT_EQ(found[0].context, (nlohmann::json{{"open_count", 6}, {"critical_aging", false}}));

  exec(*db_, "DELETE FROM conflicts WHERE status = 'open' AND priority = 'high'");
  EXPECT_TRUE(check_conflict_escalation(*db_).empty());  // one open, critical for 2 days
  // Moves the remaining critical conflict from 2 to 4 days old, past the 3-day cutoff. One open
  // conflict gives a base of 0.1, and the aging bonus of 0.3 brings the urgency to 0.4.
  exec(*db_, "UPDATE conflicts SET detected_at = detected_at - 2 * 86400 WHERE status = 'open'");
  found = check_conflict_escalation(*db_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "1 open conflicts need attention");
  EXPECT_DOUBLE_EQ(found[0].urgency, 0.4);
  EXPECT_EQ(found[0].context["critical_aging"], true);

  // Twelve are now open, so the base is already capped at 1.0, and the aging bonus must not lift
  // the urgency above it.
  for (int i = 0; i < 11; ++i) conflict("open", "low", 0);
  EXPECT_EQ(check_conflict_escalation(*db_).at(0).urgency, 1.0);
}

TEST_F(DetectorTest, TemporalDrift) {
  memory({.rid = "old", .text = "the sky is green", .type = "semantic", .age_days = 100,
          .idle_days = 40});
  memory({.rid = "ancient", .type = "semantic", .age_days = 400, .idle_days = 400});
  memory({.rid = "read", .type = "semantic", .age_days = 100, .idle_days = 29});
  memory({.rid = "young", .type = "semantic", .age_days = 89, .idle_days = 40});
  memory({.rid = "episode", .age_days = 400, .idle_days = 400});
  memory({.rid = "merged", .type = "semantic", .age_days = 400, .status = "consolidated"});
  std::vector<Trigger> found = check_temporal_drift(*db_);
  ASSERT_EQ(found.size(), 2u);
  // The detector's query has no ORDER BY, so the test sorts before indexing: 100/365 is about
  // 0.27, while 400/365 is capped at 1.0.
  std::sort(found.begin(), found.end(),
            [](const Trigger& a, const Trigger& b) { return a.urgency < b.urgency; });
  EXPECT_EQ(found[0].source_rids, std::vector<std::string>{"old"});
  EXPECT_EQ(found[0].reason, "Semantic memory is 100 days old and may be outdated");
  EXPECT_NEAR(found[0].urgency, 100.0 / 365, 1e-6);
  EXPECT_EQ(found[0].suggested_action, "verify_or_update");
  EXPECT_EQ(found[0].context["text"], "the sky is green");
  EXPECT_NEAR(found[0].context["age_days"].get<double>(), 100, 1e-6);
  EXPECT_EQ(found[1].urgency, 1.0);

  // Fifteen rows now qualify, counting the two from above, and the query's limit keeps ten.
  memories(13, {.type = "semantic", .age_days = 200, .idle_days = 100});
  EXPECT_EQ(check_temporal_drift(*db_).size(), 10u);
}

TEST_F(DetectorTest, ValenceTrend) {
  struct Case {
    std::vector<double> recent, baseline;
    std::optional<std::string> reason;
    double urgency;
  };
  const Case cases[] = {
      {{0.6, 0.6, 0.6}, {0.1, 0.1, 0.1}, "shifted positive by 0.50", 0.5},
      {{-0.8, -0.8, -0.8}, {0.7, 0.7, 0.7}, "shifted negative by 1.50", 1.0},
      {{0.5, 0.5, 0.5}, {0.25, 0.25, 0.25}, std::nullopt, 0},  // 0.25 is within 0.3
      {{1.0, 1.0}, {-1.0, -1.0, -1.0}, std::nullopt, 0},       // two recent memories
      {{1.0, 1.0, 1.0}, {-1.0, -1.0}, std::nullopt, 0},        // two in the baseline
      {{1.0, 1.0, 1.0}, {}, std::nullopt, 0},                  // an empty window
  };
  for (const Case& c : cases) {
    exec(*db_, "DELETE FROM memories");
    for (double v : c.recent) memory({.valence = v, .age_days = 1});
    // The type differs from the recent rows on purpose: the means cover active memories of every
    // type.
    for (double v : c.baseline) memory({.type = "semantic", .valence = v, .age_days = 20});
    // Counting this row would change results: in the first case the recent mean would fall from
    // 0.6 to 0.2, only 0.1 above the baseline, and no trigger would fire. In the fourth case it
    // would supply the missing third recent memory.
    memory({.valence = -1, .age_days = 1, .status = "tombstoned"});  // never counted
    // The baseline window ends 37 days back. If this row were inside it, the case with two
    // baseline memories would reach three and fire.
    memory({.valence = -1, .age_days = 40});                         // before the baseline
    const std::vector<Trigger> found = check_valence_trend(*db_);
    ASSERT_EQ(found.size(), c.reason ? 1u : 0u) << c.recent.size() << " " << c.baseline.size();
    if (!c.reason) continue;
    EXPECT_EQ(found[0].reason, str_cat("Emotional tone has ", *c.reason, " over the past week"));
    EXPECT_DOUBLE_EQ(found[0].urgency, c.urgency);
    EXPECT_EQ(found[0].suggested_action, "acknowledge_trend");
    EXPECT_EQ(found[0].context["direction"], c.recent[0] > 0 ? "positive" : "negative");
    EXPECT_DOUBLE_EQ(found[0].context["delta"].get<double>(), c.recent[0] - c.baseline[0]);
  }
}

TEST_F(DetectorTest, EntityAnomaly) {
  edges("alice", "works_at", 3);
  edges("bob", "works_at", 6);
  edges("carol", "co_occurs_with", 3);  // not a one-valued relation
  edges("dave", "Works_At", 3);         // relations match case-sensitively
  edges("erin", "works_at", 2);         // below three values
  edges("frank", "lives_in", 3, "Rome");  // one value reached three times
  // gina has three values, but one is tombstoned; the two live ones stay under the minimum of
  // three.
  put_claim(*db_, {.src = "gina", .rel_type = "likes", .dst = "tea", .logged = false});
  put_claim(*db_, {.src = "gina", .rel_type = "likes", .dst = "jam", .logged = false});
  put_claim(*db_, {.src = "gina", .rel_type = "likes", .dst = "rum", .tombstoned = 1,
                   .logged = false});
  const std::vector<Trigger> found = check_entity_anomaly(*db_);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].reason, "Entity 'bob' has 6 different values for 'works_at'");
  EXPECT_EQ(found[0].urgency, 1.0);
  EXPECT_EQ(found[1].reason, "Entity 'alice' has 3 different values for 'works_at'");
  // Urgency is the number of distinct values over 5, so 3 gives 0.6 and bob's 6 is capped at 1.0.
  EXPECT_DOUBLE_EQ(found[1].urgency, 0.6);
  EXPECT_EQ(found[1].suggested_action, "review_entity");
  EXPECT_EQ(found[1].context, (nlohmann::json{{"entity", "alice"},
                                              {"rel_type", "works_at"},
                                              {"distinct_values", 3}}));
  EXPECT_TRUE(found[1].source_rids.empty());

  // Larger groups of other relations do not hide the anomalies.
  for (int h = 0; h < 11; ++h) edges(str_cat("hub", h), "co_occurs_with", 8);
  // The relation filter applies before grouping and the limit. Otherwise these eleven groups of 8
  // would take all ten places ahead of bob's 6.
  EXPECT_EQ(check_entity_anomaly(*db_).size(), 2u);
}

TEST_F(DetectorTest, RelationshipInsight) {
  edges("four", "knows", 4);
  edges("five", "knows", 5);
  edges("thirty", "knows", 30);
  edges("twice", "knows", 5, "same");  // each live edge counts
  edges("in", "knows", 1);
  // Six edges point at "in" but only one leaves it. Degree counts edges by source, so it is no
  // hub.
  for (int i = 0; i < 6; ++i) put_claim(*db_, {.src = str_cat("x", i), .rel_type = "knows",
                                               .dst = "in", .logged = false});
  std::vector<Trigger> found = check_relationship_insight(*db_);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].reason, "Entity 'thirty' is a hub with 30 connections");
  EXPECT_EQ(found[0].urgency, 1.0);
  // "five" and "twice" tie at degree 5, and the query does not order ties, so only values they
  // share are checked: 5/20 = 0.25.
  EXPECT_DOUBLE_EQ(found[1].urgency, 0.25);
  EXPECT_EQ(found[1].suggested_action, "explore_entity");
  EXPECT_EQ(found[1].context["degree"], 5);

  for (int h = 0; h < 10; ++h) edges(str_cat("hub", h), "knows", 6 + h);
  found = check_relationship_insight(*db_);
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found[0].context["entity"], "thirty");
  // The new hubs have degrees 6 to 15. With "thirty" first, the remaining nine places go to 15
  // down to 7, which leaves out the hub of 6 and both entities of 5.
  EXPECT_EQ(found[9].context["degree"], 7);
}

TEST(SortByUrgencyTest, TotalOrderLargestFirstAndStable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Trigger> list;
  int n = 0;
  // Each trigger's type is its position in this list, so the sorted types show where every value
  // went. Ordinary comparison would treat 0.0 and -0.0 as equal and give NaN no place at all.
  for (double u : {0.5, -nan, 0.0, inf, -0.0, 0.5, nan, -inf}) {
    list.push_back(testing::make_trigger(std::to_string(n++), {}, u));
  }
  sort_by_urgency(list);
  std::vector<std::string> order;
  for (const Trigger& t : list) order.push_back(t.trigger_type);
  // The two 0.5 entries, 0 and 5, keep their input order. 0.0 (2) precedes -0.0 (4) because their
  // integer keys are 0 and -1.
  EXPECT_EQ(order, (std::vector<std::string>{"6", "3", "0", "5", "2", "4", "7", "1"}));
}

TEST_F(DetectorTest, CheckAllRunsEveryDetectorSortsStablyAndPersistsNothing) {
  memory({.rid = "faded", .importance = 0.95, .half_life = 0});  // urgency 0.95
  for (int i = 0; i < 6; ++i) conflict("open", "low", 0);       // escalation 0.6
  edges("alice", "works_at", 3);                                // anomaly 0.6
  // An importance of 0.3 keeps these out of the decay review, and being semantic they do not count
  // towards consolidation. Each is a drift candidate with urgency 100/365, about 0.27.
  memories(25, {.type = "semantic", .importance = 0.3, .age_days = 100, .idle_days = 40});

  const std::vector<Trigger> all = check_all_triggers(*db_, 100, 0.5, 0.1);
  std::vector<std::string> types;
  for (const Trigger& t : all) types.push_back(t.trigger_type);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], "decay_review");
  // 6/10 and 3/5 give the same double, so only the stable sort and the order in which the
  // detectors are appended decide which comes first.
  EXPECT_EQ(types[1], "conflict_escalation");  // ties keep the detectors' order
  EXPECT_EQ(types[2], "entity_anomaly");
  EXPECT_EQ(types.back(), "temporal_drift");
  EXPECT_EQ(std::count(types.begin(), types.end(), "temporal_drift"), 10);
  EXPECT_EQ(std::count(types.begin(), types.end(), "consolidation_ready"), 0);  // 1 episodic

  EXPECT_EQ(check_all_triggers(*db_, 2, 0.5, 0.1).size(), 2u);
  EXPECT_TRUE(check_all_triggers(*db_, 0, 0.5, 0.1).empty());
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM trigger_log"), 0);
}

// A damaged memory (a value of the wrong storage class) is left out of
// every detector; a detector that fails otherwise fails them all.
TEST_F(DetectorTest, ADamagedMemoryIsLeftOutAndAFailingDetectorFailsAll) {
  memory({.rid = "r", .importance = 0.9, .half_life = 0});
  memory({.rid = "s", .importance = 0.9, .half_life = 0});
  // The decay review reads valence as a number for a row that fires, so this row fails there and
  // is skipped, while "s" from the same scan is still reported.
  exec(*db_, "UPDATE memories SET valence = 'sad' WHERE rid = 'r'");
  std::vector<std::string> sources;
  for (const Trigger& t : check_all_triggers(*db_, 5, 0.5, 0.1)) {
    sources.insert(sources.end(), t.source_rids.begin(), t.source_rids.end());
  }
  EXPECT_EQ(sources, std::vector<std::string>{"s"});
  // Without the view, a query on edges cannot be prepared. That is not damage to one row, so
  // nothing absorbs the error, and the triggers already gathered by earlier detectors are lost
  // with the call.
  exec(*db_, "DROP VIEW edges");
  EXPECT_THROW(check_all_triggers(*db_, 5, 0.5, 0.1), VexlorDbError);
}

}  // namespace
}  // namespace vexlordb::cognition
