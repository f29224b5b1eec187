/*
 * Tests the procedural functions against a real database, checking both what they return and what
 * they leave in the tables, the operation log and the scoring cache. Memories come either through
 * record_procedural or, where an exact importance or an inactive status is needed, from rows
 * stored directly. Tests of refused calls take write_counts before and after and expect no
 * difference. The functions take their own connections, so tests that read a table directly call
 * them before holding a connection themselves.
 */
#include "sessions/procedural.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/memory.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::sessions {
namespace {

using testing::StoredMemory;
using testing::query_int;
using testing::seeded_vector;
using testing::store_memory;
using testing::write_counts;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gets db_ from WriteTest and adds two ways to create a memory: record goes through the function
// under test, and stored sets up rows that function would not produce.
class ProceduralTest : public testing::WriteTest {
 protected:
  // The task context is fixed to "ctx", which the expected metadata relies on. Equal seeds give
  // equal vectors, so a test can make memories that differ in text alone.
  std::string record(const std::string& text, double effectiveness = 0.5,
                     const std::string& domain = "general", int seed = 0,
                     const std::string& ns = "default") {
    return record_procedural(*db_, text, seeded_vector(8, seed), effectiveness, domain, "ctx", ns);
  }
  // A procedural memory row with exactly this importance.
  void stored(const std::string& rid, double importance, const std::string& type = "procedural",
              const std::string& status = "active", const std::string& domain = "general",
              const std::string& ns = "default") {
    // Skips record_procedural, so clamping and calibration play no part and the importance is
    // exactly the one asked for.
    StoredMemory m;
    m.rid = rid;
    m.memory_type = type;
    m.importance = importance;
    m.status = status;
    m.namespace_ = ns;
    store_memory(*db_, m);
    db_->write([&](Connection& c) {
      c.execute("UPDATE memories SET domain = ?1 WHERE rid = ?2", domain, rid);
    });
  }
  // Dereferences the result at once, so the rid must name an existing memory. The read does not
  // count as an access, which tests of access_count depend on.
  memories::Memory row(const std::string& rid) { return *memories::get_untracked(*db_, rid); }
  int64_t reinforce_entries() {
    return query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce_procedural'");
  }
};

TEST_F(ProceduralTest, RecordClampsEffectivenessAndKeepsTheGivenValueInMetadata) {
  struct Case {
    double effectiveness;
    double stored;
    const char* metadata;
  };
  // One value above the range, one below and one inside it: the stored number is clamped, while
  // the metadata repeats the input.
  const Case cases[] = {
      {1.7, 1.0, R"({"effectiveness":1.7,"source_type":"procedural","task_context":"ctx"})"},
      {-0.2, 0.0, R"({"effectiveness":-0.2,"source_type":"procedural","task_context":"ctx"})"},
      {0.5, 0.5, R"({"effectiveness":0.5,"source_type":"procedural","task_context":"ctx"})"},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effectiveness);
    // Text and vector change with the seed, so the three cases record different memories.
    const std::string rid = record(str_cat("deploy with blue-green ", seed), c.effectiveness,
                                   "ops", seed, "team");
    ++seed;
    const memories::Memory m = row(rid);
    EXPECT_EQ(m.memory_type, "procedural");
    EXPECT_DOUBLE_EQ(m.importance, c.stored);
    EXPECT_DOUBLE_EQ(m.certainty, c.stored);
    EXPECT_EQ(m.valence, 0.0);
    EXPECT_EQ(m.half_life, 2419200.0);
    EXPECT_EQ(m.source, "inference");
    EXPECT_FALSE(m.emotional_state);
    EXPECT_EQ(m.domain, "ops");
    EXPECT_EQ(m.namespace_, "team");
    // The guard lives until the end of this pass, so the connection is released before the next
    // pass calls record, which needs one itself.
    ConnectionGuard conn = db_->writer();
    Statement st = conn->prepare("SELECT metadata FROM memories WHERE rid = ?1");
    st.bind(1, rid);
    ASSERT_TRUE(st.step());
    // Compares the raw stored text, so key order and spacing are checked as well as the values.
    EXPECT_EQ(st.column_text(0), c.metadata);
  }
}

TEST_F(ProceduralTest, NonFiniteEffectivenessIsRefusedBeforeAnyWrite) {
  // Taken before the first attempt and compared after the last, so a write by one of the refused
  // calls would show.
  const testing::WriteCounts before = write_counts(*db_);
  for (const double bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    try {
      record("never stored", bad);
      // Reached only when nothing was thrown. It records a failure without ending the test, so the
      // remaining values are still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
  }
  EXPECT_EQ(write_counts(*db_), before);
}

TEST_F(ProceduralTest, ReinforceClosesThirtyPercentOfTheGapAndClamps) {
  struct Case {
    double start;
    std::vector<double> outcomes;
    std::vector<double> expected;
  };
  // Two outcomes of 1.0 build on each other: 0.5 becomes 0.65, then 0.455 + 0.3 = 0.755. The
  // extremes are clamped: 0.9 with 5.0 gives 2.13 and ends at 1, and 0.1 with -5.0 gives -1.43 and
  // ends at 0. An outcome equal to the importance changes nothing.
  const Case cases[] = {
      {0.5, {1.0, 1.0}, {0.65, 0.755}},
      {0.5, {0.0}, {0.35}},
      {0.9, {5.0}, {1.0}},
      {0.1, {-5.0}, {0.0}},
      {0.4, {0.4}, {0.4}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rid = str_cat("proc-", n++);
    SCOPED_TRACE(rid);
    stored(rid, c.start);
    // Gives the columns recognisable values: half_life and access_count must survive the
    // reinforcement, and last_access starts at 1 so that any current time is larger.
    db_->write([&](Connection& conn) {
      conn.execute("UPDATE memories SET half_life = 1234, access_count = 3, last_access = 1 "
                   "WHERE rid = ?1",
                   rid);
    });
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      // The outcomes of a case apply to the same row in turn, so each expected value depends on
      // the one before.
      ASSERT_TRUE(reinforce_procedural(*db_, rid, c.outcomes[i]));
      const memories::Memory m = row(rid);
      EXPECT_NEAR(m.importance, c.expected[i], 1e-12);
      // Exact equality is right here, since one computed value is written to both columns; only
      // the comparison with the decimal literal needs a tolerance.
      EXPECT_EQ(m.certainty, m.importance);
      EXPECT_GT(m.last_access, 1.0);
      EXPECT_EQ(m.half_life, 1234.0);
      EXPECT_EQ(m.access_count, 3);
      // The scoring cache follows the stored row.
      db_->scoring_cache().with_read([&](const ScoringMap& rows) {
        // Uses at, so a memory missing from the cache fails the test with an exception instead of
        // being added as an empty row.
        const ScoringRow& r = rows.at(rid);
        EXPECT_EQ(r.importance, m.importance);
        EXPECT_EQ(r.certainty, m.importance);
        EXPECT_EQ(r.last_access, m.last_access);
      });
    }
  }
}

TEST_F(ProceduralTest, ReinforceOfAnythingButAnActiveProcedureWritesNothing) {
  // Each of these rows misses one condition of the lookup, the type for the first and the active
  // status for the other two; "no-such-rid" misses the row itself.
  stored("episode", 0.5, "episodic");
  stored("merged", 0.5, "procedural", "consolidated");
  stored("gone", 0.5, "procedural", "tombstoned");
  const testing::WriteCounts before = write_counts(*db_);
  for (const char* rid : {"episode", "merged", "gone", "no-such-rid"}) {
    SCOPED_TRACE(rid);
    EXPECT_FALSE(reinforce_procedural(*db_, rid, 1.0));
  }
  // Each call opens a write transaction before it finds no match, so this also shows that the
  // abandoned transaction leaves no trace.
  EXPECT_EQ(write_counts(*db_), before);
  EXPECT_DOUBLE_EQ(row("episode").importance, 0.5);
  EXPECT_DOUBLE_EQ(row("merged").importance, 0.5);
  EXPECT_EQ(reinforce_entries(), 0);
}

TEST_F(ProceduralTest, NonFiniteOutcomeIsRefusedBeforeAnyWrite) {
  // The memory exists and is active, so the refusal can only come from the outcome and not from a
  // failed lookup.
  stored("proc", 0.5);
  const testing::WriteCounts before = write_counts(*db_);
  for (const double bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    try {
      reinforce_procedural(*db_, "proc", bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
  }
  EXPECT_EQ(write_counts(*db_), before);
  // Had a NaN been folded in, the importance would no longer compare equal to 0.5.
  EXPECT_EQ(row("proc").importance, 0.5);
  EXPECT_EQ(reinforce_entries(), 0);
}

TEST_F(ProceduralTest, ReinforceLogsOneEntryWithItsPayloadKeysInOrder) {
  stored("proc", 0.5);
  ASSERT_TRUE(reinforce_procedural(*db_, "proc", 1.0));
  EXPECT_EQ(reinforce_entries(), 1);
  // Taken after the calls above, which need a connection of their own; from here on the test only
  // reads.
  ConnectionGuard conn = db_->writer();
  Statement st = conn->prepare(
      "SELECT payload, target_rid, applied FROM oplog WHERE op_type = 'reinforce_procedural'");
  ASSERT_TRUE(st.step());
  const std::string payload = st.column_text(0);
  EXPECT_EQ(st.column_text(1), "proc");
  // An operation made on this engine is logged as already applied.
  EXPECT_EQ(st.column_int64(2), 1);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text. Plain nlohmann::json sorts them while
  // parsing, so it would hide a wrong order.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(payload);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"new_importance", "old_importance", "outcome", "rid"}));
  const nlohmann::json j = nlohmann::json::parse(payload);
  // The new importance is computed and needs a tolerance; the old importance and the outcome are
  // passed through and must match exactly.
  EXPECT_NEAR(j["new_importance"].get<double>(), 0.65, 1e-12);
  EXPECT_EQ(j["old_importance"], 0.5);
  EXPECT_EQ(j["outcome"], 1.0);
  EXPECT_EQ(j["rid"], "proc");
}

TEST_F(ProceduralTest, SurfaceReturnsOnlyProceduresAndRanksTheReinforcedOneFirst) {
  // Same vector for every memory: only type, status and strength tell them
  // apart.
  // The stronger one is the older: among equals recall prefers the newer.
  const std::string strong = record("rotate the signing keys, version a", 0.5, "ops", 1);
  const std::string weak = record("rotate the signing keys, version b", 0.5, "ops", 1);
  // Has the same vector as the two procedures and a similar text, so only its type can keep it out
  // of the hits.
  memories::RecordInput episode = testing::record_input("rotate the signing keys today", 8, 1);
  const std::string episodic = memories::record(*db_, episode);
  StoredMemory merged;
  merged.rid = "merged-procedure";
  merged.memory_type = "procedural";
  merged.status = "consolidated";
  // Full importance and the same vector would rank it high, so its absence shows that consolidated
  // memories are excluded.
  merged.importance = 1.0;
  merged.embedding = seeded_vector(8, 1);
  store_memory(*db_, merged);
  // Four outcomes of 1.0 lift 0.5 to 0.65, 0.755, 0.8285 and then about 0.88, while the weak one
  // stays at 0.5.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reinforce_procedural(*db_, strong, 1.0));

  // Runs with and without a query text because the text switches on entity expansion, and the hits
  // and their order must be the same in both.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("signing keys")}) {
    SCOPED_TRACE(text.value_or("(no text)"));
    const std::vector<RecallResult> hits =
        surface_procedural(*db_, seeded_vector(8, 1), text, std::nullopt, 10, std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    for (const RecallResult& h : hits) EXPECT_EQ(h.type, "procedural");
    EXPECT_EQ(hits[0].rid, strong);
    EXPECT_EQ(hits[1].rid, weak);
  }
  // The domain filter is exact: the procedures are in "ops", so "other" finds nothing even though
  // the vector matches perfectly. The namespace filter below is tested the same way.
  EXPECT_TRUE(
      surface_procedural(*db_, seeded_vector(8, 1), std::nullopt, "other", 10, std::nullopt)
          .empty());
  EXPECT_TRUE(
      surface_procedural(*db_, seeded_vector(8, 1), std::nullopt, std::nullopt, 10, "elsewhere")
          .empty());
  // Two procedures match, so a single hit shows that top_k limits the result.
  EXPECT_EQ(surface_procedural(*db_, seeded_vector(8, 1), std::nullopt, std::nullopt, 1,
                               std::nullopt)
                .size(),
            1u);
  // Surfacing does not reinforce its hits.
  EXPECT_EQ(row(weak).access_count, 0);
  EXPECT_EQ(row(episodic).access_count, 0);
}

TEST_F(ProceduralTest, StatsGroupActiveProceduresByDomain) {
  // With no procedures stored the result is empty, not an entry with count 0.
  EXPECT_TRUE(procedural_stats(*db_, std::nullopt).empty());
  stored("a1", 0.4, "procedural", "active", "alpha");
  stored("a2", 0.6, "procedural", "active", "alpha");
  stored("a3", 0.8, "procedural", "active", "alpha", "other");
  stored("b1", 0.9, "procedural", "active", "beta");
  // This row and the next must not count: they would raise beta to two with a mean of 0.5 and
  // alpha to four.
  stored("b-merged", 0.1, "procedural", "consolidated", "beta");
  stored("a-episode", 0.1, "episodic", "active", "alpha");

  struct Case {
    std::optional<std::string> ns;
    std::vector<ProceduralStat> expected;
  };
  // Over both namespaces alpha averages (0.4 + 0.6 + 0.8) / 3 = 0.6. In "default" a3 drops out,
  // leaving two with a mean of 0.5.
  const Case cases[] = {
      {std::nullopt, {{"alpha", 3, 0.6}, {"beta", 1, 0.9}}},
      {"default", {{"alpha", 2, 0.5}, {"beta", 1, 0.9}}},
      {"other", {{"alpha", 1, 0.8}}},
      {"", {}},  // used as given: no namespace is named ""
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns.value_or("(all)"));
    const std::vector<ProceduralStat> got = procedural_stats(*db_, c.ns);
    // Fatal, because the loop below indexes the expected list by the length of the actual one.
    ASSERT_EQ(got.size(), c.expected.size());
    // Comparing by position also checks the order, largest count first; where two domains are
    // expected their counts differ, so that order is definite.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].domain, c.expected[i].domain);
      EXPECT_EQ(got[i].count, c.expected[i].count);
      EXPECT_NEAR(got[i].avg_importance, c.expected[i].avg_importance, 1e-12);
    }
  }
}

TEST_F(ProceduralTest, SkillOutcomeCountCountsRows) {
  EXPECT_EQ(skill_outcome_count(*db_), 0);
  // Both rows share a dedup_key, so a result of 2 shows that rows are counted and not distinct
  // keys.
  db_->write([](Connection& c) {
    c.execute(
        "INSERT INTO skill_outcomes (dedup_key, outcome, created_at) VALUES ('k', 'accepted', 1), "
        "('k', 'failed', 2)");
  });
  EXPECT_EQ(skill_outcome_count(*db_), 2);
}

}  // namespace
}  // namespace vexlordb::sessions
