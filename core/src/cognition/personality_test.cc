/*
 * Checks the trait scores from a fresh database through derivation and manual setting. The first
 * two tests use in-memory databases: one reads the seeded rows, the other derives twice, with
 * known data written in between so that the expected scores can be worked out by hand. The last
 * uses a file, closes the database and opens it again to show that set scores persist.
 */
#include "cognition/personality.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/test_util.h"
#include "cognition/patterns.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::cognition {
namespace {

// Reduces a profile to name and score pairs, so that one comparison checks the values, the number
// of traits and their order.
std::vector<std::pair<std::string, double>> scores(const PersonalityProfile& p) {
  std::vector<std::pair<std::string, double>> out;
  for (const PersonalityTrait& t : p.traits) out.emplace_back(t.trait_name, t.score);
  return out;
}

TEST(Personality, FreshDatabaseHasTheSeededTraitsByName) {
  auto db = VexlorDB::open(":memory:", 4);
  const PersonalityProfile p = get_personality(*db);
  EXPECT_EQ(scores(p), (std::vector<std::pair<std::string, double>>{
                           {"attentiveness", 0.5}, {"depth", 0.5}, {"energy", 0.5}, {"warmth", 0.5}}));
  for (const PersonalityTrait& t : p.traits) {
    EXPECT_EQ(t.sample_count, 0);
    EXPECT_EQ(t.confidence, 0.0);
  }
  EXPECT_EQ(p.updated_at, 0.0);
}

TEST(Personality, FirstDerivationReplacesThenLaterOnesBlend) {
  auto db = VexlorDB::open(":memory:", 4);
  const PersonalityProfile first = derive_personality(*db);
  // An empty store gives the floor of each formula except warmth, whose mean of 0 lands in the
  // middle. The order is that of the derivation, not the alphabetical one of get_personality.
  EXPECT_EQ(scores(first), (std::vector<std::pair<std::string, double>>{
                               {"warmth", 0.5}, {"depth", 0.1}, {"energy", 0.1}, {"attentiveness", 0.2}}));
  for (const PersonalityTrait& t : first.traits) {
    EXPECT_EQ(t.sample_count, 1);
    EXPECT_DOUBLE_EQ(t.confidence, 0.05);
    EXPECT_EQ(t.updated_at, first.updated_at);
  }

  // Valence 0.4 on average over three domains, 35 memories this week, 25
  // entities, 2 strong patterns and 3 of 4 conflicts resolved.
  const double now = now_secs();
  // The timestamps lie at most 34 seconds back, so all 35 count for the week and are among the
  // newest 100.
  for (int i = 0; i < 35; ++i) {
    testing::store_memory(*db, {.rid = str_cat("m", i), .created_at = now - i});
  }
  db->write([&](Connection& c) {
    // The digits after the "m" of the rid, modulo 3, spread the memories over d0, d1 and d2.
    c.exec("UPDATE memories SET valence = 0.4, domain = 'd' || (CAST(substr(rid, 2) AS INTEGER) "
           "% 3)");
    for (int i = 0; i < 25; ++i) {
      c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                "VALUES (?1, 'unknown', 0, 0, 1)",
                str_cat("e", i));
    }
    for (int i = 0; i < 4; ++i) {
      c.execute("INSERT INTO conflicts (conflict_id, memory_a, memory_b, conflict_type, status, "
                "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'a', "
                "'b', 'minor', ?2, 0, 'x', 'x', x'00', 'x')",
                str_cat("c", i), i < 3 ? "resolved" : "open");
    }
    // The SQL above changes the table directly, while the derivation takes valence and domain from
    // the scoring cache. Without this reload it would not see the new values.
    db->scoring_cache().with_write(
        [&](ScoringWriter& w) { w.replace_all(load_scoring_cache(c, nullptr)); });
  });
  RawPattern strong;
  strong.pattern_type = "entity_hub";
  strong.confidence = 0.9;
  // Two different keys make two patterns, both above the 0.5 confidence that the derivation's
  // count asks for.
  for (const char* key : {"k1", "k2"}) {
    strong.dedup_key = key;
    ASSERT_TRUE(upsert_pattern(*db, strong, now));
  }
  const PersonalityProfile second = derive_personality(*db);
  // Raw values: warmth 0.7, depth 0.55 + 0.15, energy 0.5, attentiveness
  // 0.48 + 0.15; each blended 15 % from the first derivation.
  const std::vector<double> expected = {0.85 * 0.5 + 0.15 * 0.7, 0.85 * 0.1 + 0.15 * 0.7,
                                        0.85 * 0.1 + 0.15 * 0.5, 0.85 * 0.2 + 0.15 * 0.63};
  ASSERT_EQ(second.traits.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(second.traits[i].score, expected[i], 1e-12) << second.traits[i].trait_name;
    EXPECT_EQ(second.traits[i].sample_count, 2);
    EXPECT_DOUBLE_EQ(second.traits[i].confidence, 0.1);
  }
  // The four rows were written with the same timestamp, so the latest one read back equals it
  // exactly.
  EXPECT_EQ(get_personality(*db).updated_at, second.updated_at);
}

TEST(Personality, SetClampsRefusesNonFiniteAndPersists) {
  testing::TempDir dir;
  const std::string path = dir.file("p.db");
  {
    auto db = VexlorDB::open(path, 4);
    struct Case {
      const char* name;
      double score;
      bool changed;
      double stored;
    };
    // Covers a score above the range, one below it, one inside it, and a name that has no row.
    for (const Case& c : {Case{"warmth", 1.7, true, 1.0}, Case{"depth", -0.2, true, 0.0},
                          Case{"energy", 0.25, true, 0.25}, Case{"charm", 0.5, false, 0}}) {
      EXPECT_EQ(set_personality_trait(*db, c.name, c.score), c.changed) << c.name;
    }
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
      try {
        set_personality_trait(*db, "warmth", bad);
        // Reached only if the call did not throw, so an accepted value fails the test.
        ADD_FAILURE() << "accepted " << bad;
      } catch (const VexlorDbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      }
    }
    // Still four rows: setting "charm" created none.
    EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM personality_traits"), 4);
    db->close();
  }
  auto db = VexlorDB::open(path, 4);
  const PersonalityProfile p = get_personality(*db);
  EXPECT_EQ(scores(p), (std::vector<std::pair<std::string, double>>{
                           {"attentiveness", 0.5}, {"depth", 0.0}, {"energy", 0.25}, {"warmth", 1.0}}));
  // The three set traits carry a timestamp, and the profile takes the latest.
  EXPECT_GT(p.updated_at, 0.0);
  // Index 3 is "warmth", the last by name.
  EXPECT_EQ(p.traits[3].sample_count, 0);  // a hand-set score is no derivation
}

}  // namespace
}  // namespace vexlordb::cognition
