/*
 * Checks the mobility computation and its storage against an in-memory database. The fixture
 * creates one proposition, and the tests insert claims for it directly through SQL, run the
 * compute in a write call and inspect either the returned state or the stored rows. Direct SQL
 * edits to claims and snapshots set up conditions such as a failed status or another formula
 * version. The hash test at the end needs no database.
 */
#include "claims/mobility.h"

#include <gtest/gtest.h>

#include <optional>

#include "claims/contest_state.h"
#include "claims/propositions.h"
#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

using testing::query_int;

// Defaults describe a plain support claim of weight 1, so a case names only the fields it is
// about. Claims that keep the default extractor share it, which lowers their combined mass; cases
// that want a plain sum give each claim its own extractor.
struct MobilityClaim {
  std::string id;
  int polarity = 1;
  double weight = 1.0;
  std::string extractor = "manual";
  std::string lineage = "[]";
  bool self_generated = false;
  std::string modality = "text";
};

// GoogleTest builds a new fixture for each test, so claims and snapshots do not carry over from
// one test to another.
class MobilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    // The write call passes on the callback's result, here the proposition id that add() and
    // compute() use.
    prop_ = db_->write([](Connection& c) {
      return ensure_proposition(c, "a", "r", "b", "default", 1.0);
    });
  }

  // The id is bound once and used for both claim_id and src, so claims with different ids also
  // differ in src. What ties a row to the fixture's proposition is proposition_id; columns not
  // listed, such as the validity bounds, take the table's defaults.
  void add(const MobilityClaim& c) {
    db_->writer()->execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, "
        "polarity, weight, extractor, source_lineage, self_generated, modality_signal) "
        "VALUES (?1, ?1, 'b', 'r', 1.0, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        c.id, prop_, c.polarity, c.weight, c.extractor, c.lineage, c.self_generated,
        c.modality);
  }
  void exec(const std::string& sql) { db_->writer()->exec(sql); }
  MobilityState compute() {
    return db_->write(
        [&](Connection& c) { return compute_write_tier_mobility(c, prop_, "default"); });
  }
  // Counts rows for all propositions and regimes, so tests compare it before and after a step or
  // start from an empty table.
  int64_t snapshots() { return query_int(*db_, "SELECT COUNT(*) FROM mobility_state"); }

  std::shared_ptr<VexlorDB> db_;
  std::string prop_;
};

TEST_F(MobilityTest, NoClaimsGivesZeroComponentsAndNineAbsentOnes) {
  const MobilityState s = compute();
  // Comparing an optional with 0.0 fails when the optional is empty, so these lines check presence
  // as well as value.
  EXPECT_EQ(s.support_mass, 0.0);
  EXPECT_EQ(s.attack_mass, 0.0);
  EXPECT_EQ(s.modality_consilience, 0.0);
  EXPECT_EQ(s.self_gen_local, 0.0);
  EXPECT_EQ(s.live_claim_count, 0);
  EXPECT_EQ(s.state_status, "fresh");
  // With no claims, the hash covers just the tag, the formula version and the section marker.
  EXPECT_EQ(s.content_hash, mobility_content_hash({}));

  ConnectionGuard c = db_->writer();
  const std::optional<MobilityState> stored = read_latest_mobility_state(*c, prop_, "default");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->snapshot_ts, s.snapshot_ts);
  EXPECT_EQ(stored->modality_consilience, 0.0);  // present, not NULL
  EXPECT_EQ(stored->tier_write_components,
            (std::vector<std::string>{"support_mass", "attack_mass", "modality_consilience",
                                      "self_gen_local"}));
  EXPECT_TRUE(stored->tier_read_components.empty());
  EXPECT_TRUE(stored->tier_bg_components.empty());
  for (const auto& absent :
       {stored->source_diversity, stored->effective_independence, stored->temporal_coherence,
        stored->transportability, stored->mutability, stored->load_bearingness,
        stored->self_gen_ancestral, stored->contamination_risk, stored->novelty_isolation}) {
    EXPECT_FALSE(absent.has_value());
  }
  // Reads the columns without the parsing helper, which turns malformed lists into empty ones and
  // could hide a wrongly written text.
  Statement raw = c->prepare(
      "SELECT tier_write_components, tier_read_components, formula_version FROM mobility_state");
  ASSERT_TRUE(raw.step());
  EXPECT_EQ(raw.column_text(0),
            R"(["support_mass","attack_mass","modality_consilience","self_gen_local"])");
  EXPECT_EQ(raw.column_text(1), "[]");
  EXPECT_EQ(raw.column_int64(2), 1);
}

TEST_F(MobilityTest, ComponentsFromSupportAndAttackGroups) {
  // Expected masses show the discounts: two support claims of weight 1 sharing an extractor give 2
  // / 1.3, about 1.54, and two self-generated attack claims with different extractors give 2 /
  // 1.7, about 1.18. A lone self-generated claim of weight 2 keeps its full 2.0.
  const struct {
    const char* name;
    std::vector<MobilityClaim> claims;
    double support_mass, attack_mass, consilience, self_gen;
  } cases[] = {
      {"only attack claims",
       {{.id = "a1", .polarity = -1, .weight = 2.0, .self_generated = true, .modality = "x"}},
       0.0, 2.0, 0.0, 0.0},
      {"modalities text, text, image",
       {{.id = "s1", .extractor = "e1"},
        {.id = "s2", .extractor = "e2"},
        {.id = "s3", .extractor = "e3", .modality = "image"},
        {.id = "a1", .polarity = -1, .modality = "audio"}},
       3.0, 1.0, 2 / 6.0, 0.0},
      {"seven modalities cap at one",
       {{.id = "s1", .extractor = "e1", .modality = "m1"},
        {.id = "s2", .extractor = "e2", .modality = "m2"},
        {.id = "s3", .extractor = "e3", .modality = "m3"},
        {.id = "s4", .extractor = "e4", .modality = "m4"},
        {.id = "s5", .extractor = "e5", .modality = "m5"},
        {.id = "s6", .extractor = "e6", .modality = "m6"},
        {.id = "s7", .extractor = "e7", .modality = "m7"}},
       7.0, 0.0, 1.0, 0.0},
      {"one of four support claims self-generated; attack ones do not count",
       {{.id = "s1", .extractor = "e1", .self_generated = true},
        {.id = "s2", .extractor = "e2"},
        {.id = "s3", .extractor = "e3"},
        {.id = "s4", .extractor = "e4"},
        {.id = "a1", .polarity = -1, .extractor = "f1", .self_generated = true},
        {.id = "a2", .polarity = -1, .extractor = "f2", .self_generated = true}},
       4.0, 2 / 1.7, 1 / 6.0, 0.25},
      {"shared extractor discounts the mass",
       {{.id = "s1"}, {.id = "s2"}, {.id = "u", .polarity = 0}},
       2 / 1.3, 0.0, 1 / 6.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshots are cleared along with claims, so no case can be answered from a row an earlier
    // case stored.
    exec("DELETE FROM claims; DELETE FROM mobility_state;");
    for (const MobilityClaim& claim : c.claims) add(claim);
    const MobilityState s = compute();
    EXPECT_DOUBLE_EQ(*s.support_mass, c.support_mass);
    EXPECT_DOUBLE_EQ(*s.attack_mass, c.attack_mass);
    EXPECT_DOUBLE_EQ(*s.modality_consilience, c.consilience);
    EXPECT_DOUBLE_EQ(*s.self_gen_local, c.self_gen);
    // All claims count here, including attack and neutral ones: the last case expects 3 although
    // only two carry support.
    EXPECT_EQ(s.live_claim_count, static_cast<int64_t>(c.claims.size()));
  }
}

TEST_F(MobilityTest, OnlyWriteTierInputsAddASnapshot) {
  add({.id = "s", .lineage = R"(["x"])"});
  // Gives the columns outside the hash real values first, so the later edits to them are actual
  // changes.
  exec("UPDATE claims SET source_memory_rid = 'm', valid_from = 1, valid_to = 2");
  compute();
  ASSERT_EQ(snapshots(), 1);
  // A recomputed row would carry the current time, so getting 7 back shows that the stored row was
  // returned.
  exec("UPDATE mobility_state SET computed_at = 7");
  EXPECT_EQ(compute().computed_at, 7);  // unchanged: the latest row is returned

  // The changes build on each other, so their order matters. The lineage y, x, y adds nothing only
  // because the row before it already stored x, y, and the status and version edits hit the
  // snapshot left by the preceding step.
  const struct {
    const char* change;
    bool adds_snapshot;
  } cases[] = {
      {"UPDATE claims SET valid_from = 5", false},
      {"UPDATE claims SET valid_to = NULL", false},
      {"UPDATE claims SET namespace = 'other'", false},
      {"UPDATE claims SET source_memory_rid = 'm2'", false},
      {"UPDATE claims SET weight = 1.0004", false},
      {"UPDATE claims SET modality_signal = 'image'", true},
      {"UPDATE claims SET self_generated = 1", true},
      {"UPDATE claims SET extractor = 'ner'", true},
      {"UPDATE claims SET weight = 1.5", true},
      {"UPDATE claims SET source_lineage = '[\"x\",\"y\"]'", true},
      {"UPDATE claims SET source_lineage = '[\"y\",\"x\",\"y\"]'", false},  // same entries
      {"UPDATE mobility_state SET state_status = 'failed'", true},
      {"UPDATE mobility_state SET formula_version = 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // The table keeps growing through the loop, so each case checks the difference rather than the
    // total.
    const int64_t before = snapshots();
    exec(c.change);
    // Snapshots are keyed by time: keep each one's key distinct and ordered.
    exec("UPDATE mobility_state SET snapshot_ts = snapshot_ts - 1000");
    compute();
    EXPECT_EQ(snapshots() - before, c.adds_snapshot ? 1 : 0);
  }
}

TEST_F(MobilityTest, LatestSnapshotIsTheNewestAndMalformedListsReadAsEmpty) {
  // The row at 20.0 belongs to another regime, so a read that ignored the regime would return it
  // instead of the one at 9.0. The row at 5.0 holds three kinds of bad list: text that is not
  // JSON, an array with a number in it, and an object.
  exec("INSERT INTO mobility_state (proposition_id, regime, snapshot_ts, support_mass, "
       "tier_write_components, tier_read_components, tier_bg_components, state_status) VALUES "
       "('" + prop_ + "', 'default', 5.0, 1.0, 'junk', '[1]', '{}', 'fresh'), "
       "('" + prop_ + "', 'default', 9.0, 2.0, '[\"a\"]', '[]', '[]', 'fresh'), "
       "('" + prop_ + "', 'other', 20.0, 3.0, '[]', '[]', '[]', 'fresh')");
  ConnectionGuard c = db_->writer();
  std::optional<MobilityState> latest = read_latest_mobility_state(*c, prop_, "default");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->snapshot_ts, 9.0);
  EXPECT_EQ(latest->support_mass, 2.0);
  EXPECT_EQ(latest->tier_write_components, std::vector<std::string>{"a"});

  // Removing the newest row makes the one with the malformed lists the latest, so the same read
  // now has to cope with them.
  c->exec("DELETE FROM mobility_state WHERE snapshot_ts = 9.0");
  latest = read_latest_mobility_state(*c, prop_, "default");
  ASSERT_TRUE(latest.has_value());
  EXPECT_TRUE(latest->tier_write_components.empty());
  EXPECT_TRUE(latest->tier_read_components.empty());
  EXPECT_TRUE(latest->tier_bg_components.empty());
  // A regime without rows yields no state rather than a default one.
  EXPECT_FALSE(read_latest_mobility_state(*c, prop_, "none").has_value());
}

TEST_F(MobilityTest, SameSnapshotTimeReplacesTheRow) {
  ConnectionGuard c = db_->writer();
  MobilityState s;
  s.proposition_id = prop_;
  s.regime = "default";
  // A fixed time gives both writes the same key, which compute() could not guarantee because it
  // takes the clock's time.
  s.snapshot_ts = 42.5;
  s.support_mass = 1.0;
  s.state_status = "fresh";
  upsert_mobility_state(*c, s);
  s.support_mass = 3.0;
  s.attack_mass.reset();
  upsert_mobility_state(*c, s);
  const std::optional<MobilityState> latest = read_latest_mobility_state(*c, prop_, "default");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->support_mass, 3.0);
  EXPECT_FALSE(latest->attack_mass.has_value());
  // Reading the latest row alone would not reveal a second one, so the whole table is counted.
  Statement n = c->prepare("SELECT COUNT(*) FROM mobility_state");
  n.step();
  EXPECT_EQ(n.column_int64(0), 1);
}

TEST(MobilityHashTest, DomainTagDiffersFromTheContestHash) {
  // A 32-byte digest takes 64 hex digits.
  EXPECT_EQ(mobility_content_hash({}).size(), 64u);
  // With no claims on either side, only the fixed bytes each function feeds can make the results
  // differ.
  EXPECT_NE(mobility_content_hash({}), contest_content_hash({}));
}

}  // namespace
}  // namespace vexlordb::claims
