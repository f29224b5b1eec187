/*
 * Tests the contest state on claim rows written straight into the table, so that weight, lineage,
 * memory, validity and the self-generated flag can be set freely. All claims hang on the one
 * proposition made in SetUp, and nothing is derived until a test calls for a recompute. The tests
 * then check the returned state, the stored row or the number of adversarial instances filed.
 * Several change a claim by SQL between two recomputes, because skipping and filing depend on what
 * the previous one stored.
 */
#include "claims/contest_state.h"

#include <gtest/gtest.h>

#include <optional>

#include "claims/propositions.h"
#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

using testing::query_int;

// One row for add(). The defaults describe a support claim with no lineage, no memory and no time
// bounds, so a test names only what matters to it; lineage is JSON text.
struct Claim {
  std::string id;
  int polarity = 1;
  double weight = 1.0;
  std::string extractor = "manual";
  std::string lineage = "[]";
  bool self_generated = false;
  std::string modality = "text";
  std::optional<std::string> memory;
  std::string ns = "default";
  std::optional<double> from;
  std::optional<double> to;
};

class ContestStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    // The proposition's id is kept for add() and compute(), so a claim belongs to it even when its
    // own namespace differs.
    prop_ = db_->write([](Connection& c) {
      return ensure_proposition(c, "a", "r", "b", "default", 1.0);
    });
  }

  // The id also serves as src, so claims with equal extractor, polarity and namespace still have
  // different claim keys.
  void add(const Claim& c) {
    db_->writer()->execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, "
        "polarity, weight, extractor, source_lineage, self_generated, modality_signal, "
        "source_memory_rid, namespace, valid_from, valid_to) "
        "VALUES (?1, ?1, 'b', 'r', 1.0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        c.id, prop_, c.polarity, c.weight, c.extractor, c.lineage, c.self_generated, c.modality,
        c.memory, c.ns, c.from, c.to);
  }
  void exec(const std::string& sql) { db_->writer()->exec(sql); }

  ContestState compute() {
    return db_->write([&](Connection& c) { return compute_contest_state(c, prop_, "default"); });
  }
  int64_t filed() { return query_int(*db_, "SELECT COUNT(*) FROM move_adversarial_instance"); }
  // A move may get several outputs by repeated calls: its event row is inserted once and ignored
  // afterwards, while each call adds an edge.
  void add_move_output(const std::string& move_id, const std::string& claim_id) {
    db_->writer()->execute(
        "INSERT OR IGNORE INTO move_events (move_id, move_type, operator_version, actor_id, "
        "observability, created_at, hlc, origin_actor) "
        "VALUES (?1, 'analogy', 'v1', 'me', 'observed', 1.0, x'00', 'me')",
        move_id);
    db_->writer()->execute("INSERT INTO move_output_edge (move_id, claim_id) VALUES (?1, ?2)",
                           move_id, claim_id);
  }

  std::shared_ptr<VexlorDB> db_;
  std::string prop_;
};

TEST_F(ContestStateTest, NoLiveClaimsStoresAnEmptyFreshRow) {
  add({.id = "dead"});
  // The only claim is now dead, so the recompute sees an empty list, yet it must still store a
  // row.
  exec("UPDATE claims SET tombstoned = 1");
  const ContestState s = compute();
  EXPECT_EQ(s.support_mass, 0.0);
  EXPECT_EQ(s.attack_mass, 0.0);
  EXPECT_EQ(s.heuristic_flags, 0);
  EXPECT_EQ(s.live_claim_count, 0);
  EXPECT_EQ(s.state_status, "fresh");
  EXPECT_EQ(s.derivation_version, 1);
  EXPECT_EQ(s.content_hash, contest_content_hash({}));
  EXPECT_EQ(s.content_hash.size(), 64u);

  ConnectionGuard c = db_->writer();
  const std::optional<ContestState> stored = read_contest_state(*c, prop_, "default");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->content_hash, s.content_hash);
  EXPECT_EQ(stored->computed_at, s.computed_at);
  // The regime is part of the key, so a state stored for "default" does not answer for another
  // one.
  EXPECT_FALSE(read_contest_state(*c, prop_, "other").has_value());
}

TEST_F(ContestStateTest, MassesAndIndependencePerPolarity) {
  add({.id = "s1", .weight = 2.0, .lineage = R"(["x"])"});
  add({.id = "s2", .weight = 1.0, .lineage = R"(["x","y"])"});
  add({.id = "a1", .polarity = -1, .weight = 0.5, .extractor = "ner", .lineage = R"(["z"])"});
  // Polarity 0 puts this claim in neither group, so it must not change the masses.
  add({.id = "u1", .polarity = 0, .ns = "other"});
  const ContestState s = compute();
  // Support: same extractor (E = 0.3), x shared of D = 2 (L = 1.25).
  const double w = 1 / (1.25 + 0.3);
  // With w = 1/1.55 the mass is about 1.94 and the independence about 1.29. The mass stays below
  // 2, so the duplication flag is not expected.
  EXPECT_DOUBLE_EQ(s.support_mass, 3 * w);
  EXPECT_DOUBLE_EQ(s.support_effective_independence, 2 * w);
  // An attack claim alone in its group keeps its full weight.
  EXPECT_DOUBLE_EQ(s.attack_mass, 0.5);
  EXPECT_DOUBLE_EQ(s.attack_effective_independence, 1.0);
  EXPECT_EQ(s.support_distinct_source_count, 2);
  EXPECT_EQ(s.attack_distinct_source_count, 1);
  EXPECT_EQ(s.same_source_opposite_polarity_count, 0);
  // The polarity-0 claim counts only as live and for its namespace.
  EXPECT_EQ(s.live_claim_count, 4);
  EXPECT_EQ(s.referent_schema_heterogeneity_count, 2);
  // None of the claims has time bounds, so the support and attack claims overlap.
  EXPECT_EQ(s.heuristic_flags, kReferentHeterogeneityPresent | kPresentTenseConflict);
}

// In the unequal-lineage case the one match is between ["x","y"] and ["y","x","x"], which agree
// once sorted and without repeats; ["x"] matches neither. In the disjoint case the support claim
// holds over [0, 10]: intervals from 11 and up to -1 are separable, the one from 5 without an end
// overlaps.
TEST_F(ContestStateTest, PairDiagnostics) {
  const struct {
    const char* name;
    std::vector<Claim> claims;
    // The expected counts, in the order in which the cases list them; overlap and separable add up
    // to the number of support/attack pairs.
    int64_t same_source, same_artifact, overlap, separable, flags;
  } cases[] = {
      {"same single lineage entry on both sides",
       {{.id = "s", .lineage = R"(["x"])"},
        {.id = "a", .polarity = -1, .extractor = "ner", .lineage = R"(["x"])"}},
       1, 0, 1, 0, kSameSourceConflict | kPresentTenseConflict},
      {"lineages must be equal entry for entry",
       {{.id = "s", .lineage = R"(["x","y"])"},
        {.id = "a", .polarity = -1, .lineage = R"(["y","x","x"])"},
        {.id = "b", .polarity = -1, .extractor = "e2", .lineage = R"(["x"])"}},
       1, 0, 2, 0, kSameSourceConflict | kPresentTenseConflict},
      {"empty lineages never match",
       {{.id = "s"}, {.id = "a", .polarity = -1}},
       0, 0, 1, 0, kPresentTenseConflict},
      {"same memory, same extractor",
       {{.id = "s", .memory = "m"}, {.id = "a", .polarity = -1, .memory = "m"}},
       0, 0, 1, 0, kPresentTenseConflict},
      {"same memory, different extractors, per pair",
       {{.id = "s", .memory = "m"},
        {.id = "a", .polarity = -1, .extractor = "ner", .memory = "m"},
        {.id = "b", .polarity = -1, .extractor = "llm", .memory = "m"},
        {.id = "c", .polarity = -1, .extractor = "llm2"}},
       0, 2, 3, 0, kSameArtifactExtractorConflict | kPresentTenseConflict},
      {"intervals touching at one instant overlap",
       {{.id = "s", .from = 0.0, .to = 10.0},
        {.id = "a", .polarity = -1, .extractor = "e", .from = 10.0, .to = 20.0}},
       0, 0, 1, 0, kPresentTenseConflict},
      {"disjoint intervals are separable",
       {{.id = "s", .from = 0.0, .to = 10.0},
        {.id = "a", .polarity = -1, .extractor = "e", .from = 11.0, .to = 20.0},
        {.id = "b", .polarity = -1, .extractor = "f", .to = -1.0},
        {.id = "c", .polarity = -1, .extractor = "g", .from = 5.0}},
       0, 0, 1, 2, kPresentTenseConflict},
      {"only support claims",
       {{.id = "s", .lineage = R"(["x"])", .memory = "m"},
        {.id = "t", .extractor = "e", .lineage = R"(["x"])", .memory = "m"}},
       0, 0, 0, 0, 0},
      {"only attack claims",
       {{.id = "a", .polarity = -1, .lineage = R"(["x"])"},
        {.id = "b", .polarity = -1, .extractor = "e", .lineage = R"(["x"])"}},
       0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse ids such as "s", so the previous claims must go first; the stored state goes
    // too, so that each case starts without earlier flags.
    exec("DELETE FROM claims; DELETE FROM contest_state;");
    for (const Claim& claim : c.claims) add(claim);
    const ContestState s = compute();
    EXPECT_EQ(s.same_source_opposite_polarity_count, c.same_source);
    EXPECT_EQ(s.same_artifact_extractor_polarity_conflict_count, c.same_artifact);
    EXPECT_EQ(s.temporal_overlap_conflict_count, c.overlap);
    EXPECT_EQ(s.temporal_separable_opposition_count, c.separable);
    // Compares the whole bit set, so an unexpected extra flag fails as well.
    EXPECT_EQ(s.heuristic_flags, c.flags);
  }
}

TEST_F(ContestStateTest, DuplicationRiskNeedsMassAboveTwoWithLowIndependence) {
  // The weight changes only the mass. The independence is 3/1.8 = 1.67 both times, while the mass
  // is 1.67 at weight 1 and 3.33 at weight 2, and only the latter exceeds 2.
  for (double weight : {1.0, 2.0}) {
    SCOPED_TRACE(weight);
    exec("DELETE FROM claims; DELETE FROM contest_state;");
    for (const char* id : {"s1", "s2", "s3"}) {
      add({.id = id, .weight = weight, .lineage = R"(["x"])"});
    }
    const ContestState s = compute();
    EXPECT_DOUBLE_EQ(s.support_effective_independence, 3 / 1.8);
    EXPECT_DOUBLE_EQ(s.support_mass, 3 * weight / 1.8);
    EXPECT_EQ((s.heuristic_flags & kDuplicationRisk) != 0, weight == 2.0);
  }
}

TEST_F(ContestStateTest, UnchangedClaimsReturnTheStoredRowWithoutWriting) {
  add({.id = "s", .lineage = R"(["x"])"});
  add({.id = "a", .polarity = -1, .extractor = "e", .lineage = R"(["x"])"});
  compute();
  // Mark the stored row so a rewrite would show.
  exec("UPDATE contest_state SET computed_at = 7, support_mass = 99");
  const ContestState again = compute();
  // Both planted values come back, which a recompute would have replaced.
  EXPECT_EQ(again.computed_at, 7);
  EXPECT_EQ(again.support_mass, 99.0);

  // A row that is not fresh, or of another derivation, is recomputed.
  for (const char* sql : {"UPDATE contest_state SET state_status = 'failed'",
                          "UPDATE contest_state SET derivation_version = 2"}) {
    SCOPED_TRACE(sql);
    // Planted again on each round, because the recompute of the round before has overwritten them.
    exec("UPDATE contest_state SET computed_at = 7, support_mass = 99");
    exec(sql);
    const ContestState s = compute();
    // One support claim of weight 1 with nothing to share its source with gives mass 1.0 again in
    // place of 99.
    EXPECT_EQ(s.support_mass, 1.0);
    EXPECT_EQ(s.state_status, "fresh");
    EXPECT_EQ(s.derivation_version, 1);
    EXPECT_GT(s.computed_at, 7);
  }
}

// Guards the skip in compute_contest_state: an input missing from the hash would let a stale row
// be returned. Two changes are expected to leave the hash alone, a weight moved by less than a
// thousandth and the modality signal.
TEST_F(ContestStateTest, HashFollowsEveryInputOfTheState) {
  add({.id = "s", .weight = 1.0, .lineage = R"(["x"])", .memory = "m", .from = 1.0, .to = 2.0});
  add({.id = "a", .polarity = -1, .extractor = "e"});
  ConnectionGuard conn = db_->writer();
  // Fetches again on each call, so the hash follows the table and not an earlier copy of the
  // claims.
  const auto hash = [&] {
    return contest_content_hash(fetch_live_claims(*conn, prop_, "default"));
  };
  const std::string base = hash();
  const struct {
    const char* change;
    const char* undo;
    bool changes_hash;
  } cases[] = {
      {"UPDATE claims SET weight = 1.0004 WHERE claim_id = 's'",
       "UPDATE claims SET weight = 1.0 WHERE claim_id = 's'", false},
      {"UPDATE claims SET weight = 1.001 WHERE claim_id = 's'",
       "UPDATE claims SET weight = 1.0 WHERE claim_id = 's'", true},
      {"UPDATE claims SET valid_from = 1.001 WHERE claim_id = 's'",
       "UPDATE claims SET valid_from = 1.0 WHERE claim_id = 's'", true},
      {"UPDATE claims SET valid_to = NULL WHERE claim_id = 's'",
       "UPDATE claims SET valid_to = 2.0 WHERE claim_id = 's'", true},
      {"UPDATE claims SET polarity = 0 WHERE claim_id = 'a'",
       "UPDATE claims SET polarity = -1 WHERE claim_id = 'a'", true},
      {"UPDATE claims SET extractor = 'f' WHERE claim_id = 'a'",
       "UPDATE claims SET extractor = 'e' WHERE claim_id = 'a'", true},
      {"UPDATE claims SET namespace = 'n2' WHERE claim_id = 'a'",
       "UPDATE claims SET namespace = 'default' WHERE claim_id = 'a'", true},
      {"UPDATE claims SET source_memory_rid = NULL WHERE claim_id = 's'",
       "UPDATE claims SET source_memory_rid = 'm' WHERE claim_id = 's'", true},
      {"UPDATE claims SET source_lineage = '[\"x\",\"y\"]' WHERE claim_id = 's'",
       "UPDATE claims SET source_lineage = '[\"x\"]' WHERE claim_id = 's'", true},
      // self_generated drives the weights, so it is part of the hash.
      {"UPDATE claims SET self_generated = 1 WHERE claim_id = 's'",
       "UPDATE claims SET self_generated = 0 WHERE claim_id = 's'", true},
      {"UPDATE claims SET modality_signal = 'image' WHERE claim_id = 's'",
       "UPDATE claims SET modality_signal = 'text' WHERE claim_id = 's'", false},
      {"UPDATE claims SET tombstoned = 1 WHERE claim_id = 'a'",
       "UPDATE claims SET tombstoned = 0 WHERE claim_id = 'a'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    conn->exec(c.change);
    EXPECT_EQ(hash() != base, c.changes_hash);
    conn->exec(c.undo);
    // The undo must bring back the first hash; this shows that the hash depends on the claims
    // alone and lets the next case start from the same base.
    EXPECT_EQ(hash(), base);
  }
}

TEST_F(ContestStateTest, SelfGeneratedChangeRecomputesTheWeights) {
  add({.id = "s1", .extractor = "e1"});
  // A single self-generated claim costs nothing, so both claims weigh 1 and the mass is 2.0.
  add({.id = "s2", .extractor = "e2", .self_generated = true});
  EXPECT_DOUBLE_EQ(compute().support_mass, 2.0);
  // Now both are self-generated and each weighs 1/1.7. No other field changed, so the new mass
  // also proves that the flag alone triggers a recompute.
  exec("UPDATE claims SET self_generated = 1 WHERE claim_id = 's1'");
  EXPECT_DOUBLE_EQ(compute().support_mass, 2 / 1.7);
}

TEST_F(ContestStateTest, NewlyRaisedConflictFilesTheMovesOnce) {
  add({.id = "s", .lineage = R"(["x"])"});
  add({.id = "a", .polarity = -1, .extractor = "e", .lineage = R"(["x"])"});
  // Move m1 has outputs on both sides of the conflict and still gets one instance; with m2 that
  // makes the two expected below.
  add_move_output("m1", "s");
  add_move_output("m1", "a");
  add_move_output("m2", "a");
  EXPECT_EQ(compute().heuristic_flags & kSameSourceConflict, kSameSourceConflict);
  EXPECT_EQ(filed(), 2);

  // The flag stays raised through a recompute: nothing new is filed even for
  // a move that has no instance yet.
  exec("DELETE FROM move_adversarial_instance WHERE move_id = 'm2'");
  // The added claim changes the hash, so the next call really recomputes instead of returning the
  // stored row.
  add({.id = "s2", .extractor = "e2", .lineage = R"(["x"])"});
  EXPECT_EQ(compute().heuristic_flags & kSameSourceConflict, kSameSourceConflict);
  EXPECT_EQ(filed(), 1);

  // Cleared, then raised again: filed anew for moves without an instance.
  exec("UPDATE claims SET source_lineage = '[]' WHERE claim_id = 'a'");
  // This recompute is needed: it stores a row without the flag, and only against that row does the
  // next one count as newly raised.
  EXPECT_EQ(compute().heuristic_flags & kSameSourceConflict, 0);
  exec("UPDATE claims SET source_lineage = '[\"x\"]' WHERE claim_id = 'a'");
  compute();
  // Only m2 is filed again, as m1 still has its instance.
  EXPECT_EQ(filed(), 2);
}

TEST_F(ContestStateTest, OtherFlagsFileNothing) {
  // The extractors differ, but neither claim has a memory, so only the two namespaces and the
  // overlap raise flags.
  add({.id = "s", .ns = "n1"});
  add({.id = "a", .polarity = -1, .extractor = "e", .ns = "n2"});
  add_move_output("m1", "s");
  EXPECT_EQ(compute().heuristic_flags, kReferentHeterogeneityPresent | kPresentTenseConflict);
  EXPECT_EQ(filed(), 0);

  // Conflicts with "a" once that claim gets the same memory, as their extractors are x and e.
  add({.id = "t", .extractor = "x", .memory = "mem"});
  exec("UPDATE claims SET source_memory_rid = 'mem' WHERE claim_id = 'a'");
  EXPECT_NE(compute().heuristic_flags & kSameArtifactExtractorConflict, 0);
  // The filed move produced "s", which is not in the conflicting pair: filing reaches the moves of
  // the whole proposition.
  EXPECT_EQ(filed(), 1);
}

TEST_F(ContestStateTest, FailedFilingKeepsTheNewRowAndReportsTheError) {
  add({.id = "s", .lineage = R"(["x"])"});
  add({.id = "a", .polarity = -1, .extractor = "e", .lineage = R"(["x"])"});
  add_move_output("m1", "s");
  // Refuses just the filing, which comes after the upsert, so the state itself can still be
  // written.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON move_adversarial_instance BEGIN "
       "SELECT RAISE(ABORT, 'refused by test'); END");
  ConnectionGuard c = db_->writer();
  // Called directly on the writer connection and not through compute(), so no db_->write surrounds
  // the call and the row written before the error can be read back below.
  EXPECT_THROW(compute_contest_state(*c, prop_, "default"), VexlorDbError);
  const std::optional<ContestState> stored = read_contest_state(*c, prop_, "default");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->same_source_opposite_polarity_count, 1);
}

}  // namespace
}  // namespace vexlordb::claims
