/*
 * Checks that relate() keeps the SQL tables, the op-log and the in-memory graph index in step.
 * Most tests seed rows or memories, call relate(), then read the tables with SQL and the index
 * through the graph helpers, because the index is updated separately after the commit. Others make
 * the call fail and check that no partial write remains. The last one repeats the name matching on
 * a database whose texts are stored encrypted.
 */
#include "claims/relate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "claims/graph_rebuild.h"
#include "claims/graph_test_support.h"
#include "engine/engine_test_support.h"
#include "knowledge/graph.h"
#include "memories/write_test_support.h"

namespace vexlordb::claims {
namespace {

using vexlordb::testing::error_text;
using vexlordb::testing::store_memory;

class RelateTest : public graph_testing::GraphTablesTest {
 protected:
  // Reads the first row without a WHERE, so it is meaningful while claims holds a single row. The
  // writer guard is released on return, before a later relate() needs the writer.
  double claim_created_at() {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT created_at FROM claims");
    EXPECT_TRUE(st.step());
    return st.column_double(0);
  }
  std::vector<nlohmann::json> relate_payloads() { return payloads("relate"); }
};

TEST_F(RelateTest, RelatingAgainUpdatesWeightAndTimeOfOneRow) {
  const std::string first = relate(*db_, "a", "b", "likes", 0.4);
  const double first_at = claim_created_at();
  const std::string second = relate(*db_, "a", "b", "likes", 0.9);

  // The second call mints an id too, but the upsert's RETURNING clause gives back the claim_id
  // already stored, so the new one is dropped.
  EXPECT_EQ(first, second);
  // The upsert names six columns; extractor, polarity, namespace and the remaining values come
  // from the schema defaults.
  EXPECT_EQ(rows("SELECT claim_id, src, dst, rel_type, weight, extractor, polarity, namespace, "
                 "modality, confidence_band, tombstoned, proposition_id FROM claims"),
            (std::vector<std::string>{first + "|a|b|likes|0.9|manual|1|default|asserted|medium|0|NULL"}));
  // Not strictly greater: both calls may read the same clock value.
  EXPECT_GE(claim_created_at(), first_at);

  const std::vector<nlohmann::json> payloads = relate_payloads();
  ASSERT_EQ(payloads.size(), 2u);
  for (const nlohmann::json& p : payloads) {
    // The six keys are src, dst, rel_type, weight, created_at and edge_id. A field added to the
    // payload in relate_in_tx must be counted here.
    EXPECT_EQ(p.size(), 6u) << p.dump();
    EXPECT_EQ(p["edge_id"], first);
    EXPECT_EQ(p["src"], "a");
    EXPECT_EQ(p["dst"], "b");
    EXPECT_EQ(p["rel_type"], "likes");
  }
  EXPECT_EQ(payloads[1]["weight"], 0.9);
  // Exact equality holds because the row and the payload take the same `now`, read once per call.
  EXPECT_EQ(payloads[1]["created_at"].get<double>(),
            claim_created_at());
  EXPECT_EQ(rows("SELECT target_rid FROM oplog WHERE op_type = 'relate'"),
            (std::vector<std::string>{first, first}));
  // One undirected edge in the index, at the newest weight.
  EXPECT_EQ(graph_neighbors("a"), (std::vector<std::string>{"b:0.900000"}));
}

TEST_F(RelateTest, OnlyTheManualDefaultClaimOfTheTripleIsHit) {
  // The conflict key is (src, dst, rel_type, extractor, polarity, namespace). 'ingested' differs
  // in extractor and 'work' in namespace, so relating a and b inserts a third row. 'old' matches
  // in every part, and being tombstoned does not take it out of the key.
  sql("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, extractor) VALUES "
      "('ingested', 'a', 'b', 'knows', 0.3, 1, 'heuristic_v1');"
      "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, namespace) VALUES "
      "('work', 'a', 'b', 'knows', 0.3, 1, 'work');"
      "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned, "
      "modality) VALUES ('old', 'a', 'c', 'knows', 0.3, 1, 1, 'reported');");

  const std::string new_edge = relate(*db_, "a", "b", "knows", 0.7);
  EXPECT_NE(new_edge, "ingested");
  EXPECT_EQ(relate(*db_, "a", "c", "knows", 0.8), "old");
  // The update sets weight and created_at alone, so 'old' stays tombstoned and 'reported'. The new
  // id sorts first because it starts with a hex digit, which precedes the 'i' of 'ingested'.
  EXPECT_EQ(rows("SELECT claim_id, weight, tombstoned, modality FROM claims ORDER BY claim_id"),
            (std::vector<std::string>{new_edge + "|0.7|0|asserted", "ingested|0.3|0|asserted",
                                      "old|0.8|1|reported", "work|0.3|0|asserted"}));
}

TEST_F(RelateTest, EntitiesCountMentionsAndKeepNamesAsPassed) {
  sql("INSERT INTO entity_aliases (alias, canonical_name, created_at) VALUES ('bob', 'robert', 1);"
      "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
      "('carol', 'unknown', 1, 1, 4), ('dave', 'project', 1, 1, 1);");
  // The entities above were inserted by plain SQL, so the index has to be rebuilt to start from
  // the same counts as the tables.
  rebuild_graph_index(*db_);
  relate(*db_, "bob", "carol", "knows", 1.0);
  relate(*db_, "bob", "dave", "knows", 1.0);

  // Each call adds one mention per name: bob is new and named twice, carol goes from 4 to 5, dave
  // from 1 to 2. The type 'unknown' gives way to 'person', while dave's existing 'project' is
  // kept.
  EXPECT_EQ(rows("SELECT name, entity_type, mention_count FROM entities ORDER BY name"),
            (std::vector<std::string>{"bob|person|2", "carol|person|5", "dave|project|2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE src = 'robert'"), 0);
  // The index kept in step with the tables.
  const auto live = db_->with_graph_read([](const GraphIndex& g) {
    std::vector<std::string> out;
    for (uint32_t id = 0; id < g.node_count(); ++id) {
      out.push_back(g.node_name(id) + "|" + g.node_type(id) + "|" +
                    std::to_string(g.mention_count(id)));
    }
    // Node ids need not follow name order, so the list is sorted to match the ORDER BY name above.
    std::sort(out.begin(), out.end());
    return out;
  });
  EXPECT_EQ(live, (std::vector<std::string>{"bob|person|2", "carol|person|5", "dave|project|2"}));
}

TEST_F(RelateTest, FiniteWeightsAreStoredAndLoggedUnchanged) {
  struct Case {
    const char* dst;
    double weight;
    const char* indexed;
  };
  // `indexed` is the neighbour as graph_neighbors prints it, with six decimals. The index holds
  // floats, and 0.1 rounded to a float still prints as 0.100000.
  const Case cases[] = {
      {"w5", 5.0, "w5:5.000000"},
      {"wneg", -1.0, "wneg:-1.000000"},
      {"wfine", 0.1, "wfine:0.100000"},
  };
  for (const Case& c : cases) relate(*db_, "src", c.dst, "likes", c.weight);

  const std::vector<nlohmann::json> payloads = relate_payloads();
  ASSERT_EQ(payloads.size(), std::size(cases));
  std::vector<std::string> indexed;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The payload carries the double itself, not the float given to the index, so 0.1 compares
    // equal.
    EXPECT_EQ(payloads[i]["weight"], cases[i].weight) << cases[i].dst;
    indexed.push_back(cases[i].indexed);
  }
  EXPECT_EQ(rows("SELECT weight FROM claims WHERE dst = 'w5' OR dst = 'wneg' ORDER BY dst"),
            (std::vector<std::string>{"5.0", "-1.0"}));
  EXPECT_EQ(graph_neighbors("src"), indexed);
}

// A non-finite weight is refused before anything is written, naming it.
TEST_F(RelateTest, NonFiniteWeightsAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // std::isfinite rejects all three. The check is the first step of relate_in_tx, after relate()
  // has opened its write scope, which is then left without a commit.
  for (double weight : {std::nan(""), inf, -inf}) {
    EXPECT_EQ(error_text([&] { relate(*db_, "a", "b", "likes", weight); }),
              "invalid input: relate: weight must be a finite number, got " +
                  format_f64(weight));
  }
  // Counts cannot be negative, so a sum of zero means that each of the three tables is empty.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM claims) + (SELECT COUNT(*) FROM entities) + "
                  "(SELECT COUNT(*) FROM oplog)"),
            0);
}

// A name longer than any a text is found to mention is refused before
// anything is written, naming the limit; a name at the limit is taken.
TEST_F(RelateTest, OverlongNamesAreRefused) {
  const std::string longest(graph::kMaxEntityNameBytes, 'x');
  const std::string longer = longest + "y";
  // The long name is tried once as source and once as destination, since relate() checks both
  // before it opens a write scope.
  for (const auto& [src, dst] : {std::pair{longer, std::string("b")}, {std::string("a"), longer}}) {
    EXPECT_EQ(error_text([&] { relate(*db_, src, dst, "likes", 1.0); }),
              "invalid input: relate: an entity name is at most 200 bytes long, got one of "
              "201 bytes");
  }
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM claims) + (SELECT COUNT(*) FROM entities) + "
                  "(SELECT COUNT(*) FROM oplog)"),
            0);
  // The check is `>`, so exactly 200 bytes passes.
  relate(*db_, longest, "b", "likes", 1.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 1);
}

// A name written in capitals that is a common word is linked only to the
// texts that write it so.
TEST_F(RelateTest, CapitalsOfACommonWordLinkOnlyCapitals) {
  store_memory(*db_, {.rid = "m1", .text = "this is it"});
  store_memory(*db_, {.rid = "m2", .text = "Is it done?"});
  store_memory(*db_, {.rid = "m3", .text = "the IS team met"});
  store_memory(*db_, {.rid = "m4", .text = "ZOE FROM THE IS TEAM"});
  relate(*db_, "IS", "Zoe", "knows", 1.0);
  // m1 has the word in lower case and m2 capitalises just its first letter, so neither is linked
  // to IS. "Zoe" is not written all in capitals and still matches ZOE in m4.
  EXPECT_EQ(rows("SELECT memory_rid || '>' || entity_name FROM memory_entities ORDER BY 1"),
            (std::vector<std::string>{"m3>IS", "m4>IS", "m4>Zoe"}));
}

// The claim, the entities, the memory links and the op-log entry commit
// together or not at all; the index changes only after the commit.
TEST_F(RelateTest, FailureLeavesNothingBehind) {
  // The text names both entities, so a call that got as far as linking would have rows to leave
  // behind.
  store_memory(*db_, {.rid = "m1", .text = "ada met bob"});
  struct Case {
    const char* name;
    std::string setup;
    double weight;
  };
  // The two triggers stop the call at different depths: the op-log one after the claim, entities
  // and links are written, the entity one at bob, after the claim and ada. `weight` is left out
  // and so is 0, which is finite and passes the weight check.
  const Case cases[] = {
      {"op-log entry refused",
       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_type = 'relate' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"},
      {"entity upsert refused",
       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON entities WHEN NEW.name = 'bob' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"},
  };
  for (const Case& c : cases) {
    db_->writer()->exec(c.setup);
    EXPECT_NE(error_text([&] { relate(*db_, "ada", "bob", "knows", c.weight); }), "<no error>")
        << c.name;
    // The op-log count is limited to 'relate' so that entries from storing m1 cannot affect it.
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM claims) + (SELECT COUNT(*) FROM entities) + "
                    "(SELECT COUNT(*) FROM memory_entities) + "
                    "(SELECT COUNT(*) FROM oplog WHERE op_type = 'relate')"),
              0)
        << c.name;
    // The exception leaves relate() before mirror_relation runs, so no node was added.
    EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); }), 0u)
        << c.name;
    // The next case creates a trigger of the same name, and the relate() after the loop has to
    // succeed, so the trigger must go.
    db_->writer()->exec("DROP TABLE IF EXISTS temp.refuse; DROP TRIGGER IF EXISTS temp.refuse");
  }
  // The engine still writes afterwards.
  relate(*db_, "ada", "bob", "knows", 1.0);
  // One memory linked to two names, ada and bob.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities"), 2);
}

TEST_F(RelateTest, LinksActiveMemoriesThatMentionEitherName) {
  store_memory(*db_, {.rid = "m1", .text = "Lunch with Zoë Ångström and Bob"});
  store_memory(*db_, {.rid = "m2", .text = "ZOË ÅNGSTRÖM called"});
  store_memory(*db_, {.rid = "m3", .text = "zoë ångström, again", .status = "tombstoned"});
  store_memory(*db_, {.rid = "m4", .text = "Zoë alone"});
  store_memory(*db_, {.rid = "m5", .text = "Ångström Zoë reversed"});
  // A link already in the table although m4's text does not mention bob. It was written by SQL, so
  // the index does not know it.
  sql("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m4', 'bob')");

  relate(*db_, "Zoë Ångström", "bob", "knows", 1.0);
  // m1 and m2 match whatever their letter case. m3 is tombstoned, m4 has half of the name and m5
  // has its words in the wrong order. The link seeded for m4 stays.
  EXPECT_EQ(rows("SELECT memory_rid || '>' || entity_name FROM memory_entities ORDER BY 1"),
            (std::vector<std::string>{"m1>Zoë Ångström", "m1>bob", "m2>Zoë Ångström", "m4>bob"}));
  std::vector<std::string> zoe = graph_memories("Zoë Ångström");
  std::sort(zoe.begin(), zoe.end());
  EXPECT_EQ(zoe, (std::vector<std::string>{"m1", "m2"}));
  // The table also links m4 to bob, but mirror_relation passes on just the links in the call's
  // effects, so the index has m1 alone.
  EXPECT_EQ(graph_memories("bob"), (std::vector<std::string>{"m1"}));
}

TEST_F(RelateTest, EncryptedTextsAreMatchedInTheClear) {
  vexlordb::testing::TempDir dir;
  // Replaces the database the fixture opened with an encrypted one on disk; the helpers below work
  // through db_ and so use the new one.
  db_ = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 3));
  store_memory(*db_, {.rid = "m1", .text = "Zoë Ångström writes"});
  // Sealed: the stored text does not hold the name (a two-letter probe
  // would meet random ciphertext now and then).
  ASSERT_EQ(count("SELECT instr(text, 'Ångström') FROM memories"), 0);
  // The name differs from the text in letter case, so a match needs the opened text and not the
  // stored bytes.
  relate(*db_, "zoë ångström", "x", "knows", 1.0);
  EXPECT_EQ(rows("SELECT memory_rid FROM memory_entities"), (std::vector<std::string>{"m1"}));
  // db_ is a fixture member and would outlive the local `dir`; resetting it here drops this
  // reference to the database before the directory object is destroyed.
  db_.reset();
}

}  // namespace
}  // namespace vexlordb::claims
