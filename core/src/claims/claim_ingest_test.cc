/*
 * Checks claim ingestion from the outside: a test ingests claims built by one helper, then
 * compares the SQL tables, the "claim" op-log payloads and the graph index with what the ingestion
 * should have written. The tests run on the fixture's database and replace it with a new in-memory
 * one where earlier rows, dropped tables or triggers would disturb the next step. Some rows are
 * planted or changed by SQL first, because the ingestion input has no field for a tombstone, an
 * alias or an entity type.
 */
#include "claims/claim_ingest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "claims/graph_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::claims {
namespace {

using vexlordb::testing::error_text;
using vexlordb::testing::store_memory;

// Fills the fields that the tests rarely vary. Polarity 1 and weight 1.0 come from the struct's
// defaults, so an edge made from an untouched claim reads 1.000000. Two calls with the same three
// names give the same claim key.
ClaimInput claim(std::string src, std::string rel_type, std::string dst) {
  ClaimInput c;
  c.src = std::move(src);
  c.rel_type = std::move(rel_type);
  c.dst = std::move(dst);
  c.namespace_ = "default";
  c.modality = "asserted";
  c.extractor = "heuristic_v1";
  c.confidence_band = "medium";
  return c;
}

using ClaimIngestTest = graph_testing::GraphTablesTest;

TEST_F(ClaimIngestTest, SameKeyUpdatesOneRowAndKeepsItsId) {
  ClaimInput first = claim("alice", "works_at", "acme");
  first.weight = 0.4;
  const std::string id = ingest_claim(*db_, first);

  // Only fields outside the claim key change from here on, so the second call has to land on the
  // first row. No memory "m7" is stored: the rid is taken as given.
  ClaimInput second = first;
  second.weight = 0.9;
  second.modality = "reported";
  second.valid_from = 10.0;
  second.valid_to = 20.0;
  second.extractor_version = "2";
  second.confidence_band = "high";
  second.source_memory_rid = "m7";
  second.span_start = 3;
  second.span_end = 9;
  EXPECT_EQ(ingest_claim(*db_, second), id);

  EXPECT_EQ(rows("SELECT claim_id, weight, modality, valid_from, valid_to, extractor_version, "
                 "confidence_band, source_memory_rid, span_start, span_end, regime_tag, "
                 "tombstoned, self_generated, source_lineage FROM claims"),
            (std::vector<std::string>{id + "|0.9|reported|10.0|20.0|2|high|m7|3|9|default|0|0|[]"}));
  // Mentions count ingestions, not claim rows: one claim row ingested twice leaves both names at
  // 2.
  EXPECT_EQ(rows("SELECT name, mention_count FROM entities ORDER BY name"),
            (std::vector<std::string>{"acme|2", "alice|2"}));
  // The log also grows by one entry per ingestion, although both entries name the same claim.
  const std::vector<nlohmann::json> logged = payloads("claim");
  ASSERT_EQ(logged.size(), 2u);
  for (const nlohmann::json& p : logged) EXPECT_EQ(p["claim_id"], id);
  EXPECT_EQ(rows("SELECT DISTINCT target_rid FROM oplog WHERE op_type = 'claim'"),
            (std::vector<std::string>{id}));
  EXPECT_EQ(logged[1]["valid_from"], 10.0);
  EXPECT_EQ(logged[1]["source_memory_rid"], "m7");
  // The edge carries the new weight 0.9, neither the old 0.4 nor the sum 1.3.
  EXPECT_EQ(graph_neighbors("alice"), (std::vector<std::string>{"acme:0.900000"}));
}

TEST_F(ClaimIngestTest, PayloadHoldsTheFourteenKeysAndNullsForAbsentValues) {
  const std::string id = ingest_claim(*db_, claim("alice", "knows", "bob"));
  EXPECT_EQ(rows("SELECT valid_from, valid_to, extractor_version, source_memory_rid, span_start, "
                 "span_end FROM claims"),
            (std::vector<std::string>{"NULL|NULL|NULL|NULL|NULL|NULL"}));
  const nlohmann::json p = payloads("claim").at(0);
  // A JSON object of this library iterates in key order, so the expected list is alphabetical. The
  // list is compared whole: a key added to the payload, such as one for the spans, fails here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : p.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"claim_id", "confidence_band", "created_at", "dst",
                                            "extractor", "modality", "namespace", "polarity",
                                            "rel_type", "source_memory_rid", "src", "valid_from",
                                            "valid_to", "weight"}));
  EXPECT_EQ(p["claim_id"], id);
  EXPECT_TRUE(p["valid_from"].is_null());
  EXPECT_TRUE(p["source_memory_rid"].is_null());
  // Putting the logged number back into SQL must find the row, which proves that the entry and the
  // claim carry exactly the same time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE created_at = " + p["created_at"].dump()), 1);
}

// Polarity and extractor belong to the claim's key but not to the proposition's, so three claim
// rows hang on one proposition.
TEST_F(ClaimIngestTest, PolaritiesAndExtractorsShareOneProposition) {
  ClaimInput against = claim("alice", "works_at", "acme");
  against.polarity = -1;
  ClaimInput other = claim("alice", "works_at", "acme");
  other.extractor = "attr_value_v1";
  const std::string a = ingest_claim(*db_, claim("alice", "works_at", "acme"));
  const std::string b = ingest_claim(*db_, against);
  const std::string c = ingest_claim(*db_, other);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT proposition_id) FROM claims"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE proposition_id IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM propositions"), 1);
  // A claim against still joins the two names in the index.
  db_ = VexlorDB::open(":memory:", 8);
  ingest_claim(*db_, against);
  // Asked from the target's side, the index still finds the source, and the weight stays positive
  // although the polarity is -1.
  EXPECT_EQ(graph_neighbors("acme"), (std::vector<std::string>{"alice:1.000000"}));
}

TEST_F(ClaimIngestTest, TombstonedClaimStaysTombstoned) {
  const std::string id = ingest_claim(*db_, claim("a", "knows", "b"));
  // No other claim exists, so the update needs no filter. Ingesting again must change the weight
  // and leave this flag alone.
  sql("UPDATE claims SET tombstoned = 1");
  ClaimInput again = claim("a", "knows", "b");
  again.weight = 0.2;
  EXPECT_EQ(ingest_claim(*db_, again), id);
  EXPECT_EQ(rows("SELECT weight, tombstoned FROM claims"), (std::vector<std::string>{"0.2|1"}));
}

TEST_F(ClaimIngestTest, AliasesResolveBothNamesButNotTheRelation) {
  // The alias of bob lives in "default" while the claim is made in "work", so a name must also
  // resolve through the default namespace. The alias for "knows" is a decoy: if relations were
  // resolved too, the row would read "meets".
  sql("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
      "('bob', 'robert', 'default', 1), ('knows', 'meets', 'default', 1), "
      "('acme', 'acme corp', 'work', 1)");
  ClaimInput at_work = claim("bob", "knows", "acme");
  at_work.namespace_ = "work";
  ingest_claim(*db_, at_work);
  EXPECT_EQ(rows("SELECT src, rel_type, dst FROM claims"),
            (std::vector<std::string>{"robert|knows|acme corp"}));
  EXPECT_EQ(rows("SELECT src, rel_type, dst, namespace FROM propositions"),
            (std::vector<std::string>{"robert|knows|acme corp|work"}));
  EXPECT_EQ(rows("SELECT name FROM entities ORDER BY name"),
            (std::vector<std::string>{"acme corp", "robert"}));
  const nlohmann::json p = payloads("claim").at(0);
  EXPECT_EQ(p["src"], "robert");
  EXPECT_EQ(p["dst"], "acme corp");
  EXPECT_EQ(graph_neighbors("robert"), (std::vector<std::string>{"acme corp:1.000000"}));
}

TEST_F(ClaimIngestTest, EntityTypesAndMentionCounts) {
  // Covers an unknown type that the claim fills in and a known type that must survive.
  sql("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
      "('x', 'unknown', 1, 1, 1), ('y', 'person', 1, 1, 1)");
  ingest_claim(*db_, claim("x", "works_at", "y"));
  // With the same name at both ends there is one entity row, counted once for each end, hence 2
  // after a single ingestion.
  ingest_claim(*db_, claim("solo", "knows", "solo"));
  EXPECT_EQ(rows("SELECT name, entity_type, mention_count FROM entities ORDER BY name"),
            (std::vector<std::string>{"solo|person|2", "x|person|2", "y|person|2"}));
}

TEST_F(ClaimIngestTest, WarrantStateIsComputedAndItsFailureOnlyWarns) {
  ingest_claim(*db_, claim("a", "knows", "b"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mobility_state"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contest_state"), 1);

  // Starts over because dropping the two tables makes both recomputes fail, which is the case
  // under test from here on.
  db_ = VexlorDB::open(":memory:", 8);
  sql("DROP TABLE mobility_state; DROP TABLE contest_state");
  ScopedLogCapture capture;
  const std::string id = ingest_claim(*db_, claim("a", "knows", "b"));
  EXPECT_EQ(rows("SELECT claim_id FROM claims"), (std::vector<std::string>{id}));
  std::vector<std::string> warnings;
  for (const LogEvent& e : capture.events()) {
    if (e.level != LogLevel::Warn) continue;
    warnings.push_back(e.message);
    EXPECT_EQ(*e.field("regime"), "default");
    EXPECT_EQ(*e.field("proposition_id"), rows("SELECT proposition_id FROM claims").at(0));
  }
  // The order matters as well: the mobility recompute runs, and warns, before the contest
  // recompute.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "mobility recompute failed during claim ingest; reconciler will retry",
                          "contest recompute failed during claim ingest; reconciler will retry"}));
}

// The proposition, claim, entities, memory links and the entry commit
// together or not at all, and the index changes only after the commit.
TEST_F(ClaimIngestTest, FailureLeavesNothingBehind) {
  // The triggers refuse a write in three different tables. ABORT undoes only the refused
  // statement, so rows from earlier statements vanish only if the ingestion rolls them back
  // itself.
  const char* refusals[] = {
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_type = 'claim' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON entities WHEN NEW.name = 'bob' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON memory_entities "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
  };
  for (const char* refusal : refusals) {
    SCOPED_TRACE(refusal);
    db_ = VexlorDB::open(":memory:", 8);
    // The text mentions both names, so the ingestion has links to insert. Without this memory the
    // third trigger would never fire.
    store_memory(*db_, {.rid = "m1", .text = "ada met bob"});
    sql(refusal);
    EXPECT_NE(error_text([&] { ingest_claim(*db_, claim("ada", "knows", "bob")); }), "<no error>");
    for (const char* table : {"claims", "propositions", "entities", "memory_entities",
                              "mobility_state", "contest_state"}) {
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // Restricted to claim entries, so that whatever else was logged before the refusal does not
    // count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 0);
    EXPECT_TRUE(graph_neighbors("ada").empty());
  }
}

TEST_F(ClaimIngestTest, LinksBothNamesToTheActiveMemoriesThatMentionThem) {
  // Matches both names despite the capitals, including the non-ASCII Å. The next memory has both
  // words of the name but not as one phrase, and "acmecorp" is not the word "acme"; the third has
  // the phrase but is not active.
  store_memory(*db_, {.rid = "m1", .text = "Lunch with Zoë Ångström and ACME"});
  store_memory(*db_, {.rid = "m2", .text = "Ångström met Zoë; acmecorp news"});
  store_memory(*db_, {.rid = "m3", .text = "zoë ångström left", .status = "consolidated"});
  ingest_claim(*db_, claim("zoë ångström", "works_at", "acme"));
  EXPECT_EQ(rows("SELECT memory_rid, entity_name FROM memory_entities ORDER BY 1, 2"),
            (std::vector<std::string>{"m1|acme", "m1|zoë ångström"}));
  EXPECT_EQ(graph_memories("zoë ångström"), (std::vector<std::string>{"m1"}));
}

}  // namespace
}  // namespace vexlordb::claims
