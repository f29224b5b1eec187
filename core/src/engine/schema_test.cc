/*
 * Pins the schema a new database gets and how the schema script behaves when it runs. Some tests
 * compare the objects in the database with a list written out by hand and check the seed rows;
 * others run the script a second time, or make it fail, and compare dumps taken before and after.
 * The rest put SQL through the triggers, generated columns, constraints, query plans and the edges
 * view. Each test makes its own connection, so the tests share no rows and can run in any order.
 * The support helpers hand rows back as text, with NULL as the word NULL, which is why numbers are
 * expected as strings.
 */
#include "engine/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>

#include "base/error.h"
#include "engine/schema_test_support.h"

namespace vexlordb::schema {
namespace {

using testing::count;
using testing::new_database;
using testing::rows;

// Every object of a new database: type, name and, for tables, the number of
// columns (generated ones included).
struct ExpectedObject {
  std::string type;
  std::string name;
  // Stays 0 for triggers and indexes, which are listed without a count. The loop that reads the
  // database leaves 0 for them too, so the two tuples compare equal.
  int columns = 0;
};

// The list is built on the first call and shared afterwards by reference. A change to the schema
// script that adds or drops an object, or a column of a table or view, needs the matching edit
// here, and a new or dropped object also needs the totals per type in the test below adjusted.
const std::vector<ExpectedObject>& expected_objects() {
  static const std::vector<ExpectedObject> kObjects = {
      // Memory records.
      {"table", "memories", 38},
      {"table", "memories_fts", 3},  // text and the hidden memories_fts and rank
      {"table", "record_revisions", 13},
      {"table", "record_links", 9},
      {"table", "idempotency_claims", 10},
      // Operation log, replication and bookkeeping.
      {"table", "oplog", 13},
      {"table", "oplog_removed", 5},
      {"table", "oplog_sweep", 3},
      {"table", "meta", 2},
      {"table", "reembed_events", 4},
      {"table", "replication_apply_log", 4},
      {"table", "sync_peers", 4},
      {"table", "pack_mounts", 6},
      {"table", "trusted_publishers", 3},
      // Entities, claims and conflicts.
      {"table", "entities", 6},
      {"table", "memory_entities", 2},
      {"table", "entity_link_marks", 2},
      {"table", "entity_link_pending", 2},
      {"table", "entity_link_frontier", 3},
      {"table", "entity_link_rechecks", 2},
      {"table", "entity_backfill_frontier", 4},
      {"table", "entity_backfill_rechecks", 2},
      {"table", "statement_readings", 7},
      {"table", "statement_reading_queue", 1},
      {"table", "statement_reading_backlog", 3},
      {"table", "cooccurrence_state", 4},
      {"table", "cooccurrence_degrees", 2},
      {"table", "cooccurrence_pairs", 3},
      {"table", "cooccurrence_changes", 4},
      {"table", "claims", 23},
      {"table", "propositions", 6},
      {"table", "entity_aliases", 5},
      {"table", "relation_policies", 7},
      {"table", "conflicts", 18},
      {"table", "substitution_categories", 8},
      {"table", "substitution_members", 12},
      // Warrant and reasoning records.
      {"table", "variables", 9},
      {"table", "state_assertions", 11},
      {"table", "rule_edges", 15},
      {"table", "scenario_specs", 7},
      {"table", "mobility_state", 24},
      {"table", "contest_state", 19},
      {"table", "move_events", 21},
      {"table", "move_input_edge", 4},
      {"table", "move_output_edge", 4},
      {"table", "move_side_effect_edge", 3},
      {"table", "move_correction_event", 8},
      {"table", "move_adversarial_instance", 10},
      {"table", "move_type_registry", 6},
      {"table", "inference_basis_registry", 3},
      {"table", "move_composition_rule", 13},
      {"table", "move_type_profile", 13},
      {"table", "actor_profile", 13},
      {"table", "compression_artifact", 13},
      // Recall learning and ranking.
      {"table", "recall_feedback", 8},
      {"table", "learned_weights", 10},
      {"table", "recall_impressions", 17},
      {"table", "ranking_labels", 7},
      {"table", "learned_weights_history", 11},
      {"table", "label_requests", 3},
      {"table", "namespace_importance_stats", 4},
      {"table", "recall_demand", 7},
      // Cognition, sessions and working state.
      {"table", "sessions", 13},
      {"table", "conversation_turns", 5},
      {"table", "tasks", 8},
      {"table", "trigger_log", 16},
      {"table", "patterns", 13},
      {"table", "trigger_source_rids", 2},
      {"table", "pattern_evidence", 2},
      {"table", "pattern_entities", 2},
      {"table", "consolidation_members", 4},
      {"table", "personality_traits", 5},
      {"table", "skill_outcomes", 4},
      {"table", "cognitive_nodes", 20},
      {"table", "cognitive_edges", 11},
      {"table", "cognitive_node_hwm", 2},
      // View and full-text triggers.
      {"view", "edges", 18},
      {"trigger", "memories_fts_insert"},
      {"trigger", "memories_fts_delete"},
      {"trigger", "memories_fts_update"},
      {"trigger", "entity_link_recheck_insert"},
      {"trigger", "entity_link_frontier_lower"},
      {"trigger", "entity_link_recheck_text"},
      {"trigger", "entity_link_recheck_status"},
      {"trigger", "entity_link_pending_linked"},
      {"trigger", "entity_link_recheck_unlink"},
      {"trigger", "entity_backfill_recheck_text"},
      {"trigger", "entity_backfill_recheck_status"},
      {"trigger", "entity_backfill_recheck_unlink"},
      {"trigger", "entity_backfill_memory_below"},
      {"trigger", "entity_backfill_entity_below"},
      {"trigger", "statement_reading_inserted"},
      {"trigger", "statement_reading_text"},
      {"trigger", "statement_reading_tombstoned"},
      {"trigger", "statement_reading_live_again"},
      {"trigger", "statement_reading_created"},
      {"trigger", "statement_reading_deleted"},
      {"trigger", "cooccurrence_link_deleted"},
      {"trigger", "cooccurrence_link_changed"},
      {"trigger", "cooccurrence_link_below"},
      {"trigger", "saved_images_memories_insert"},
      {"trigger", "saved_images_memories_update"},
      {"trigger", "saved_images_memories_delete"},
      {"trigger", "saved_images_links_insert"},
      {"trigger", "saved_images_links_update"},
      {"trigger", "saved_images_links_delete"},
      {"trigger", "saved_images_entities_insert"},
      {"trigger", "saved_images_entities_update"},
      {"trigger", "saved_images_entities_delete"},
      {"trigger", "saved_images_claims_insert"},
      {"trigger", "saved_images_claims_update"},
      {"trigger", "saved_images_claims_delete"},
      // Indexes.
      {"index", "idx_memories_embedding_generation"},
      {"index", "idx_memories_prior_rid"},
      {"index", "idx_memories_resolution_kind"},
      {"index", "idx_memories_idempotency"},
      {"index", "idx_memories_type"},
      {"index", "idx_memories_created"},
      {"index", "idx_memories_importance"},
      {"index", "idx_memories_consolidation"},
      {"index", "idx_memories_storage_tier"},
      {"index", "idx_memories_namespace"},
      {"index", "idx_memories_namespace_rid"},
      {"index", "idx_memories_access_count"},
      {"index", "idx_memories_kind"},
      {"index", "idx_memories_drive_id"},
      {"index", "idx_memories_domain"},
      {"index", "idx_memories_source"},
      {"index", "idx_memories_emotional_state"},
      {"index", "idx_memories_session"},
      {"index", "idx_memories_due_at"},
      {"index", "idx_memories_last_access"},
      {"index", "idx_memories_created_at_micros"},
      {"index", "idx_memories_embedding_model"},
      {"index", "idx_memories_unembedded"},
      {"index", "idx_record_revisions_rid"},
      {"index", "idx_record_links_source"},
      {"index", "idx_record_links_target"},
      {"index", "idx_record_links_target_sel"},
      {"index", "idx_oplog_applied_generation"},
      {"index", "idx_oplog_timestamp"},
      {"index", "idx_oplog_target"},
      {"index", "idx_oplog_hlc"},
      {"index", "idx_oplog_actor"},
      {"index", "idx_oplog_pending_ordered"},
      {"index", "idx_oplog_relate_edge"},
      {"index", "idx_reembed_events_generation"},
      {"index", "idx_replication_apply_log_source_actor"},
      {"index", "idx_entities_type"},
      {"index", "idx_memory_entities_entity"},
      {"index", "idx_cooccurrence_pairs_shared"},
      {"index", "idx_cooccurrence_pairs_second"},
      {"index", "idx_claims_proposition"},
      {"index", "idx_claims_src"},
      {"index", "idx_claims_dst"},
      {"index", "idx_claims_rel"},
      {"index", "idx_claims_created"},
      {"index", "idx_propositions_src"},
      {"index", "idx_propositions_dst"},
      {"index", "idx_propositions_rel"},
      {"index", "idx_alias_canonical"},
      {"index", "idx_conflicts_status"},
      {"index", "idx_conflicts_type"},
      {"index", "idx_conflicts_priority"},
      {"index", "idx_conflicts_entity"},
      {"index", "idx_conflicts_memory_a"},
      {"index", "idx_conflicts_memory_b"},
      {"index", "idx_sub_categories_name"},
      {"index", "idx_sub_members_token"},
      {"index", "idx_sub_members_category"},
      {"index", "idx_sub_members_source_status"},
      {"index", "idx_variables_ns"},
      {"index", "idx_variables_scope"},
      {"index", "idx_state_var"},
      {"index", "idx_state_valid"},
      {"index", "idx_state_ns"},
      {"index", "idx_rule_parent"},
      {"index", "idx_rule_child"},
      {"index", "idx_rule_type"},
      {"index", "idx_scenario_ns"},
      {"index", "idx_mobility_prop"},
      {"index", "idx_mobility_regime"},
      {"index", "idx_mobility_status"},
      {"index", "idx_contest_flags"},
      {"index", "idx_contest_status"},
      {"index", "idx_move_type_time"},
      {"index", "idx_move_actor_time"},
      {"index", "idx_move_regime_time"},
      {"index", "idx_move_input_claim"},
      {"index", "idx_move_output_claim"},
      {"index", "idx_move_side_effect_claim"},
      {"index", "idx_correction_original"},
      {"index", "idx_adv_move"},
      {"index", "idx_adv_status"},
      {"index", "idx_adv_discovered_via"},
      {"index", "idx_comp_rule_types"},
      {"index", "idx_comp_rule_regime"},
      {"index", "idx_actor_type"},
      {"index", "idx_actor_updated"},
      {"index", "idx_compression_ns"},
      {"index", "idx_compression_status"},
      {"index", "idx_feedback_created"},
      {"index", "idx_impressions_rid"},
      {"index", "idx_impressions_created"},
      {"index", "idx_ranking_labels_created"},
      {"index", "idx_recall_demand_count"},
      {"index", "idx_sessions_one_active"},
      {"index", "idx_sessions_client_started"},
      {"index", "idx_conversation_turns_ns"},
      {"index", "idx_tasks_ns_status"},
      {"index", "idx_trigger_log_status"},
      {"index", "idx_trigger_log_type"},
      {"index", "idx_trigger_log_created"},
      {"index", "idx_trigger_log_cooldown"},
      {"index", "idx_trigger_log_urgency"},
      {"index", "idx_patterns_type"},
      {"index", "idx_patterns_status"},
      {"index", "idx_patterns_confidence"},
      {"index", "idx_trigger_source_rids_rid"},
      {"index", "idx_pattern_evidence_rid"},
      {"index", "idx_pattern_entities_entity"},
      {"index", "idx_consolidation_source"},
      {"index", "idx_skill_outcomes_key"},
      {"index", "idx_cognitive_nodes_kind"},
      {"index", "idx_cognitive_nodes_activation"},
      {"index", "idx_cognitive_nodes_urgency"},
      {"index", "idx_cognitive_edges_dst"},
      {"index", "idx_cognitive_edges_kind"},
      {"index", "idx_statement_readings_fact"},
  };
  return kObjects;
}

// Compares both directions, so an object the script forgot and an object nobody listed both fail,
// each under its own name in the output.
TEST(SchemaScriptTest, NewDatabaseHoldsExactlyTheSchemaObjects) {
  Connection conn = new_database();
  std::set<std::tuple<std::string, std::string, int>> actual;
  // Of each row only the first two values are used: the type of the object, then its name.
  for (const auto& obj : rows(conn, testing::kObjectsSql)) {
    int columns = 0;
    // Only tables and views have columns to count; the other types keep 0, the default of
    // ExpectedObject, or they would not match their entries.
    if (obj[0] == "table" || obj[0] == "view") {
      // table_xinfo also lists hidden and generated columns, which table_info leaves out. That is
      // how memories_fts comes to 3 with text as its one ordinary column, and why a new generated
      // column changes the number expected for its table.
      columns = static_cast<int>(
          count(conn, str_cat("SELECT COUNT(*) FROM pragma_table_xinfo('", obj[1], "')")));
    }
    // The column count is part of the element, so an object with the right name and a wrong count
    // is a different element from the expected one.
    actual.emplace(obj[0], obj[1], columns);
  }
  std::set<std::tuple<std::string, std::string, int>> expected;
  // Being a set, this swallows an entry listed twice without a word; the totals below are counted
  // from the database and do not depend on the list.
  for (const ExpectedObject& obj : expected_objects()) expected.emplace(obj.type, obj.name, obj.columns);
  std::vector<std::tuple<std::string, std::string, int>> missing, unexpected;
  // set_difference needs both ranges sorted the same way, which iterating two sets of the same
  // tuple type gives. If memories had 39 columns, the entry with 38 would land in missing and the
  // one with 39 in unexpected, so a wrong count shows up as a pair.
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(unexpected));
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_THAT(unexpected, ::testing::IsEmpty());

  // A second check that does not go through the list: an object added to the script and to the
  // list still fails here until the total of its type is raised. The 35 triggers, for example,
  // include 12 for the saved images, three for each of four tables.
  std::map<std::string, int> per_type;
  for (const auto& [type, name, columns] : actual) ++per_type[type];
  EXPECT_EQ(per_type, (std::map<std::string, int>{
                          {"index", 117}, {"table", 76}, {"trigger", 35}, {"view", 1}}));
  // The artifact repair pass creates its own table on first use.
  EXPECT_FALSE(testing::has_object(conn, "artifact_repair_audit"));
  // The full comparison would report this index as unexpected too. The direct check keeps its
  // absence explicit beside idx_oplog_pending_ordered, a different index that the schema does
  // have.
  EXPECT_FALSE(testing::has_object(conn, "idx_oplog_pending"));
}

// The expected vectors hold whole result sets, so a seed row written twice fails as surely as a
// missing one or one with another default.
TEST(SchemaScriptTest, SeedsItsRowsOnce) {
  Connection conn = new_database();
  // There is no WHERE or ORDER BY because the table can hold one row only; the constraint cases
  // below check that a row with id 2 is refused.
  EXPECT_EQ(rows(conn, "SELECT id, w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, "
                       "updated_at, feedback_count, generation FROM learned_weights"),
            (std::vector<std::vector<std::string>>{
                {"1", "0.5", "0.2", "0.3", "0.25", "0.8", "0.31", "NULL", "0", "0"}}));
  // Sorted by name so that the comparison does not rest on the order in which the script inserts
  // the traits. All four start at score 0.5 with no confidence and no samples, so nothing has been
  // learned yet.
  EXPECT_EQ(rows(conn, "SELECT trait_name, score, confidence, sample_count, updated_at "
                       "FROM personality_traits ORDER BY trait_name"),
            (std::vector<std::vector<std::string>>{{"attentiveness", "0.5", "0.0", "0", "0.0"},
                                                   {"depth", "0.5", "0.0", "0", "0.0"},
                                                   {"energy", "0.5", "0.0", "0", "0.0"},
                                                   {"warmth", "0.5", "0.0", "0", "0.0"}}));
  // The table exists but starts empty: neither the script nor the setup of a new database puts a
  // policy into it.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM relation_policies"), 0);
  // Written as a literal and not taken from kSchemaVersion, so raising the constant fails here
  // until someone confirms the new number. The value is compared as text because the version is
  // stored as decimal text.
  EXPECT_EQ(testing::meta_value(conn, "schema_version"), "44");
}

// Guards the rule that every statement of the script is idempotent, which each open relies on,
// since the script runs whole even on a file that is already current.
TEST(SchemaScriptTest, RunningTwiceChangesNothing) {
  Connection conn = new_database();
  // Rows the seeds must leave alone, and rows in tables with AUTOINCREMENT.
  conn.exec(R"sql(
UPDATE personality_traits SET score = 0.9, sample_count = 3 WHERE trait_name = 'warmth';
UPDATE learned_weights SET w_sim = 0.7, generation = 4;
INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('r1', 'hello world', 1, 1, 1);
INSERT INTO recall_feedback (rid, feedback, created_at) VALUES ('r1', 'relevant', 2);
)sql");
  // Taken after the edits, so the dump holds warmth at 0.9 and generation 4. A seed statement that
  // replaced its row instead of skipping it would put back 0.5 and 0 and make the dumps differ.
  const auto before = testing::dump_database(conn);
  // Calls the script alone, without migrations, seed writers or the version write, so a difference
  // in the dumps can come from the script only.
  apply_schema_script(conn);
  EXPECT_EQ(testing::dump_database(conn), before);
}

// The lookups of a memory's entity links by its rid read the primary key
// (whose leading column is the rid), covering, with no index of their own.
TEST(SchemaScriptTest, LinkLookupsByRidReadThePrimaryKey) {
  Connection conn = new_database();
  // Five shapes of lookup: a read by rid, a delete by the full key, a list of rids, a join driven
  // by memories, and a join of the table with itself. In the fourth, CROSS JOIN makes SQLite keep
  // memories as the outer table, so the links have to be found by rid for each memory.
  const std::vector<std::string> lookups = {
      "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1",
      "DELETE FROM memory_entities WHERE memory_rid = ?1 AND entity_name = ?2",
      "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN "
      "(SELECT value FROM json_each(?1))",
      "SELECT me.entity_name FROM memories m CROSS JOIN memory_entities me "
      "ON me.memory_rid = m.rid ORDER BY m.created_at DESC LIMIT 200",
      "SELECT b.entity_name FROM memory_entities a JOIN memory_entities b "
      "ON b.memory_rid = a.memory_rid AND b.entity_name != a.entity_name WHERE a.entity_name = ?1",
  };
  for (const std::string& sql : lookups) {
    // Only the plan is asked for. The parameters can stay unbound and the DELETE removes nothing,
    // because EXPLAIN QUERY PLAN does not run the statement.
    Statement plan = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    // A plan has one row per step, with its text in the fourth column, so the steps are joined
    // before searching: a lookup through a join has several, and the one of interest need not come
    // first.
    std::string details;
    while (plan.step()) details += plan.column_text(3) + "\n";
    // The name is the one SQLite gives to the index behind the primary key. The closing
    // parenthesis is left out on purpose: the delete constrains both key columns, so its text goes
    // on with the entity name after the rid, and the shorter text matches either form.
    EXPECT_THAT(details, ::testing::HasSubstr("sqlite_autoindex_memory_entities_1 (memory_rid=?"))
        << sql;
    // The text matches a scan under the alias me as well as one of the unaliased table, since
    // memory_entities begins with the same two letters. The walk over memories in the fourth
    // lookup reads as SCAN m and does not match, so that scan stays allowed.
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN me"))) << sql;
  }
}

// The script is one unit: a statement that fails part-way (here an index on
// a name that a view holds) leaves the file as it was.
TEST(SchemaScriptTest, FailureLeavesTheFileAsItWas) {
  // Starts without the schema, so that tables made by the statements before the failing one would
  // show up in the second dump.
  Connection conn = testing::open_memory();
  // The view takes the name of a table the script creates. Creation with IF NOT EXISTS passes over
  // a name already held by a view, so the script gets as far as an index on tasks, which SQLite
  // refuses for a view.
  conn.exec("CREATE VIEW tasks AS SELECT 1 AS namespace, 2 AS status");
  const auto before = testing::dump_database(conn);
  try {
    apply_schema_script(conn);
    // Reached only if the script went through. It records the failure without leaving the test, so
    // the comparison below still runs and shows what was changed.
    ADD_FAILURE() << "applied";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
  }
  // Equal dumps show that the savepoint's rollback took back the objects created before the
  // failing statement, while the view, made outside the savepoint, is still there.
  EXPECT_EQ(testing::dump_database(conn), before);
  // The connection was in no transaction, so the guard had to begin one itself; its destructor
  // must end that one too, or the next write transaction on this connection could not begin.
  EXPECT_FALSE(conn.in_transaction());
}

// The full-text index follows inserts, text updates and deletes through the
// triggers, and nothing else; it matches a word in any of its forms.
TEST(SchemaScriptTest, FullTextTriggersFollowTheText) {
  Connection conn = new_database();
  // Returns the rids whose text matches, sorted so the result can be compared directly. The query
  // is pasted between single quotes, so it must not contain one. Because of the join, an index
  // entry whose memory is gone would not be seen here; the integrity check at the end of the test
  // covers that.
  auto matches = [&](const std::string& query) {
    std::vector<std::string> rids;
    for (const auto& row : rows(conn, str_cat("SELECT m.rid FROM memories_fts f JOIN memories m "
                                              "ON m.rowid = f.rowid WHERE memories_fts MATCH '",
                                              query, "' ORDER BY m.rid"))) {
      rids.push_back(row[0]);
    }
    return rids;
  };
  using Rids = std::vector<std::string>;
  // One statement inserts both rows, so the insert trigger has to index each row and not the
  // statement as a whole.
  conn.exec(R"sql(
INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES
    ('r1', 'the quick brown fox', 1, 1, 1),
    ('r2', 'a lazy dog', 1, 1, 1);
)sql");
  EXPECT_EQ(matches("fox"), Rids{"r1"});
  EXPECT_EQ(matches("dog"), Rids{"r2"});
  // Words are indexed by their stem: any form finds the others.
  EXPECT_EQ(matches("foxes"), Rids{"r1"});
  EXPECT_EQ(matches("dogs"), Rids{"r2"});

  // The update has to do two things in the index: take out the old words, so that dog finds
  // nothing, and put in the new ones, so that cat finds r2. Checking only the second would miss
  // stale entries.
  conn.exec("UPDATE memories SET text = 'a sleepy cat' WHERE rid = 'r2'");
  EXPECT_EQ(matches("dog"), Rids{});
  EXPECT_EQ(matches("cat"), Rids{"r2"});

  // An update of another column runs no trigger: the statement changes one
  // row and nothing in the full-text table.
  const int64_t changes_before = sqlite3_total_changes64(conn.handle());
  // Changing the metadata also changes the generated kind column and its index. Index entries are
  // not counted as changed rows, so the count below still comes to 1.
  conn.exec("UPDATE memories SET importance = 0.9, metadata = '{\"kind\":\"note\"}' WHERE rid = 'r1'");
  // The total includes rows changed by triggers, unlike sqlite3_changes, so an update that touched
  // the full-text table would give more than 1. The trigger that deletes the saved images' stamp
  // from meta adds nothing only because this new database holds no stamp; with one stored, the
  // count would be 2.
  EXPECT_EQ(sqlite3_total_changes64(conn.handle()) - changes_before, 1);
  EXPECT_EQ(matches("fox"), Rids{"r1"});

  // Deleting r1 must leave the entries of r2 alone, hence the check for cat beside the one for
  // fox.
  conn.exec("DELETE FROM memories WHERE rid = 'r1'");
  EXPECT_EQ(matches("fox"), Rids{});
  EXPECT_EQ(matches("cat"), Rids{"r2"});
  // An FTS5 command written as an insert. With rank 1 it also compares the index with the table
  // its content comes from, and a mismatch is an SQL error, which exec throws and which fails the
  // test. This is what proves that the delete above removed the words from the index itself.
  conn.exec("INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
}

// The three rows cover metadata with both keys, metadata that is no JSON at all, and an empty
// object. SQLite's JSON functions raise an error on malformed text, so a column that did not test
// validity first would make the second row fail instead of reading NULL.
TEST(SchemaScriptTest, GeneratedColumnsReadValidMetadataOnly) {
  Connection conn = new_database();
  conn.exec(R"sql(
INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) VALUES
    ('json', 't', 1, 1, 1, '{"kind": "note", "drive_id": "d1"}'),
    ('sealed', 't', 1, 1, 1, 'v1:AAECAw=='),
    ('none', 't', 1, 1, 1, '{}');
)sql");
  EXPECT_EQ(rows(conn, "SELECT rid, kind, drive_id FROM memories ORDER BY rid"),
            (std::vector<std::vector<std::string>>{
                {"json", "note", "d1"}, {"none", "NULL", "NULL"}, {"sealed", "NULL", "NULL"}}));
  // INDEXED BY makes the statement fail to prepare when the planner cannot use that index for it,
  // so this checks that a plain equality on kind is enough to reach the index, besides counting
  // the one row that has a kind.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM memories INDEXED BY idx_memories_kind "
                        "WHERE kind = 'note'"),
            1);
}

// One row to try against the constraints. The setup must succeed and the statement after it must
// be accepted or refused; the name appears in the output of a failing case.
struct ConstraintCase {
  std::string name;
  // May hold several statements, each closed by a semicolon, or be empty. It runs outside any
  // expectation, so an error in it throws and ends the whole test at that case.
  std::string setup;
  std::string statement;
  // Accepted cases stand beside refused ones that differ in one value, to show that the constraint
  // is no stricter than meant.
  bool accepted;
};

TEST(SchemaScriptTest, ConstraintsRefuseBadRows) {
  // Left open inside the column list, so that a case can either close it at once or first add more
  // columns, as the keyed memories do with origin_actor and idempotency_key.
  const std::string memory =
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access";
  // The values follow this column order. Two claims that differ only in claim_id collide; with
  // polarity 1 against -1, or extractor manual against heuristic_v1, the second one is kept as a
  // separate claim.
  const std::string claim =
      "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor) VALUES ";
  // The limit is one active session for a client, not one session: with s1 active, s2 is refused,
  // but once s1 has the status ended, s2 may be active beside it.
  const std::string session =
      "INSERT INTO sessions (session_id, client_id, started_at, status) VALUES ";
  // An impression is named here by episode and rid, and each source may label it once. A second
  // explicit label for e and r is refused although its label_id is new, while caller_used may
  // still add its own.
  const std::string label =
      "INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, "
      "created_at) VALUES ";
  // The category the members below belong to, complete with its semicolon so that member_insert
  // can follow it in one setup. Without it, a case about confidence or tokens could be refused for
  // the missing category instead.
  const std::string member =
      "INSERT INTO substitution_categories (id, name, created_at, updated_at, hlc, origin_actor) "
      "VALUES ('c1', 'colors', 0, 0, x'00', 'a');";
  // The confidence is the fifth value: 1.5 is refused and 1.0 accepted, so the upper bound is
  // inclusive. Duplicates are judged by the normalized token, so red shown as RED collides with
  // red shown as Red in the same category.
  const std::string member_insert =
      "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
      "confidence, source, created_at, updated_at, hlc, origin_actor) VALUES ";
  // The row that the mobility and contest cases point to, so that their refusal comes from the
  // status value and not from an unknown proposition. It is also the first half of the duplicate
  // case, where p2 repeats its src, rel_type and dst.
  const std::string proposition =
      "INSERT INTO propositions (proposition_id, src, rel_type, dst, created_at) "
      "VALUES ('p1', 'a', 'r', 'b', 0);";
  // A valid move for the adversarial cases to refer to. Each of those then has a single bad value,
  // either the status or the way it was discovered.
  const std::string move =
      "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, "
      "created_at, hlc, origin_actor) VALUES ('mv1', 't', '1', 'a', 'observed', 0, x'00', 'a');";
  // Two variables, because a rule edge needs a parent and a child. The duplicate case adds v3
  // under the name x, which v1 already holds in the same namespace.
  const std::string variables =
      "INSERT INTO variables (variable_id, name, value_space, scope, created_at) VALUES "
      "('v1', 'x', '{}', 'generic', 0), ('v2', 'y', '{}', 'generic', 0);";

  // To add a case, keep the statement valid apart from the one thing under test, and add a
  // neighbouring accepted case where the limit could be drawn too tightly. Label polarity shows
  // the pattern: 0 is refused, -1 is accepted, and 1 is accepted in the setups. The unkeyed
  // memories do the same for the idempotency key: two rows with no key do not collide, two with
  // the key k do.
  const std::vector<ConstraintCase> cases = {
      {"second learned_weights row", "", "INSERT INTO learned_weights (id) VALUES (2)", false},
      {"label polarity 0", "", label + "('l1', 'e', 'r', 'explicit', 0, 1, 0)", false},
      {"label polarity -1", "", label + "('l1', 'e', 'r', 'explicit', -1, 1, 0)", true},
      {"label of an unknown source", "", label + "('l1', 'e', 'r', 'served', 1, 1, 0)", false},
      {"second label of one source for one impression",
       label + "('l1', 'e', 'r', 'explicit', 1, 1, 0);",
       label + "('l2', 'e', 'r', 'explicit', 1, 1, 0)", false},
      {"label of another source for the same impression",
       label + "('l1', 'e', 'r', 'explicit', 1, 1, 0);",
       label + "('l2', 'e', 'r', 'caller_used', 1, 1, 0)", true},
      {"second active session of a client", session + "('s1', 'c', 0, 'active');",
       session + "('s2', 'c', 1, 'active')", false},
      {"new active session after the first ended", session + "('s1', 'c', 0, 'ended');",
       session + "('s2', 'c', 1, 'active')", true},
      {"member confidence 1.5", member, member_insert + "('m1', 'c1', 'red', 'Red', 1.5, 'seed', 0, 0, x'00', 'a')", false},
      {"member confidence 1.0", member, member_insert + "('m1', 'c1', 'red', 'Red', 1.0, 'seed', 0, 0, x'00', 'a')", true},
      {"member of a missing category", "", member_insert + "('m1', 'nope', 'red', 'Red', 0.5, 'seed', 0, 0, x'00', 'a')", false},
      {"duplicate member token", member + member_insert + "('m1', 'c1', 'red', 'Red', 1, 'seed', 0, 0, x'00', 'a');",
       member_insert + "('m2', 'c1', 'red', 'RED', 1, 'seed', 0, 0, x'00', 'a')", false},
      {"writing through the edges view", "",
       "INSERT INTO edges (edge_id, src, dst, rel_type, created_at) VALUES ('e', 'a', 'b', 'r', 0)", false},
      {"claim equal in all six key columns", claim + "('c1', 'a', 'b', 'r', 0, 1, 'manual');",
       claim + "('c2', 'a', 'b', 'r', 0, 1, 'manual')", false},
      {"claim differing only in polarity", claim + "('c1', 'a', 'b', 'r', 0, 1, 'manual');",
       claim + "('c2', 'a', 'b', 'r', 0, -1, 'manual')", true},
      {"claim differing only in extractor", claim + "('c1', 'a', 'b', 'r', 0, 1, 'manual');",
       claim + "('c2', 'a', 'b', 'r', 0, 1, 'heuristic_v1')", true},
      {"claim with a missing proposition", "",
       "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id) VALUES "
       "('c1', 'a', 'b', 'r', 0, 'nope')", false},
      {"second keyed memory of one actor and namespace",
       memory + ", origin_actor, idempotency_key) VALUES ('r1', 't', 0, 0, 0, 'a', 'k');",
       memory + ", origin_actor, idempotency_key) VALUES ('r2', 't', 0, 0, 0, 'a', 'k')", false},
      {"unkeyed memories", memory + ") VALUES ('r1', 't', 0, 0, 0);",
       memory + ") VALUES ('r2', 't', 0, 0, 0)", true},
      {"duplicate revision number",
       "INSERT INTO record_revisions VALUES ('v1', 'r', 1, 't', '{}', 0.5, 0, 'x', 0, x'00', 'a', NULL, NULL);",
       "INSERT INTO record_revisions VALUES ('v2', 'r', 1, 't', '{}', 0.5, 0, 'x', 0, x'00', 'a', NULL, NULL)", false},
      {"duplicate record link",
       "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, origin_actor) VALUES ('l1', 'a', 'b', 'supersedes', 0, x'00', 'a');",
       "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, origin_actor) VALUES ('l2', 'a', 'b', 'supersedes', 0, x'00', 'a')", false},
      {"duplicate proposition", proposition,
       "INSERT INTO propositions (proposition_id, src, rel_type, dst, created_at) VALUES ('p2', 'a', 'r', 'b', 0)", false},
      {"mobility state_status outside its list", proposition,
       "INSERT INTO mobility_state (proposition_id, snapshot_ts, state_status) VALUES ('p1', 0, 'done')", false},
      {"contest state_status outside its list", proposition,
       "INSERT INTO contest_state (proposition_id, state_status) VALUES ('p1', 'done')", false},
      {"rule edge type outside its list", variables,
       "INSERT INTO rule_edges (rule_id, parent_variable_id, child_variable_id, edge_type, direction_confidence, persistence, scope, source, namespace, created_at) VALUES ('re', 'v1', 'v2', 'causes', 'low', 'permanent', 'generic', 's', 'n', 0)", false},
      {"move observability outside its list", "",
       "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, created_at, hlc, origin_actor) VALUES ('mv', 't', '1', 'a', 'guessed', 0, x'00', 'a')", false},
      {"move posthoc outcome outside its list", "",
       "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, posthoc_outcome, created_at, hlc, origin_actor) VALUES ('mv', 't', '1', 'a', 'observed', 'fine', 0, x'00', 'a')", false},
      {"move adversarial status outside its list", move,
       "INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, discovered_at, created_at) VALUES ('i', 'mv1', 'open', 'retraction', 0, 0)", false},
      {"move adversarial discovery outside its list", move,
       "INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, discovered_at, created_at) VALUES ('i', 'mv1', 'candidate', 'rumour', 0, 0)", false},
      {"move type registry status outside its list", "",
       "INSERT INTO move_type_registry (move_type, status, introduced_at) VALUES ('m', 'retired', 0)", false},
      {"inference basis registry status outside its list", "",
       "INSERT INTO inference_basis_registry (basis_type, status) VALUES ('b', 'retired')", false},
      {"composition rule kind outside its list", "",
       "INSERT INTO move_composition_rule (rule_id, left_move_type, right_move_type, rule_kind, provenance, created_at) VALUES ('c', 'a', 'b', 'associative', 'empirical', 0)", false},
      {"composition rule provenance outside its list", "",
       "INSERT INTO move_composition_rule (rule_id, left_move_type, right_move_type, rule_kind, provenance, created_at) VALUES ('c', 'a', 'b', 'idempotent', 'rumour', 0)", false},
      {"actor type outside its list", "",
       "INSERT INTO actor_profile (actor_id, actor_type, last_updated) VALUES ('a', 'robot', 0)", false},
      {"compression artifact status outside its list", "",
       "INSERT INTO compression_artifact (artifact_id, source_span_json, abstraction_operator, reversibility_pointer, status, namespace, created_at) VALUES ('c', '{}', 'o', 'p', 'lost', 'n', 0)", false},
      {"weights history status outside its list", "",
       "INSERT INTO learned_weights_history (generation, weights_json, fitted_at, status) VALUES (1, '{}', 0, 'pending')", false},
      {"duplicate variable name in a namespace", variables,
       "INSERT INTO variables (variable_id, name, value_space, scope, created_at) VALUES ('v3', 'x', '{}', 'generic', 0)", false},
      {"duplicate category name", member,
       "INSERT INTO substitution_categories (id, name, created_at, updated_at, hlc, origin_actor) VALUES ('c2', 'colors', 0, 0, x'00', 'a')", false},
  };
  // One database serves all the cases, which spares building the schema for each; the savepoint
  // around every case keeps them apart.
  Connection conn = new_database();
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup lies inside the savepoint as well, so its rows vanish with the case and the next
    // one can use ids such as c1 or l1 again.
    conn.exec("SAVEPOINT constraint_case");
    conn.exec(c.setup);
    if (c.accepted) {
      EXPECT_NO_THROW(conn.exec(c.statement));
    } else {
      // Any database error satisfies this, a misspelt column included, so a statement that is
      // refused for the wrong reason would still pass. Check a new case once with a good value in
      // place of the bad one.
      EXPECT_THROW(conn.exec(c.statement), VexlorDbError);
    }
    // A refused insert undoes only itself, so the rows of the setup are still there to roll back.
    // ROLLBACK TO leaves the savepoint open, and the RELEASE closes it; without that, each case
    // would nest one level deeper than the one before.
    conn.exec("ROLLBACK TO constraint_case; RELEASE constraint_case");
  }
}

// The view does not filter out tombstoned claims, so a reader that wants live edges has to test
// the column itself.
TEST(SchemaScriptTest, EdgesViewShowsEveryClaim) {
  Connection conn = new_database();
  conn.exec(R"sql(
INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) VALUES
    ('c1', 'alice', 'acme', 'works_at', 0, 0),
    ('c2', 'bob', 'acme', 'works_at', 0, 1);
)sql");
  // The claim_id comes back as edge_id, and c2 is listed with its tombstoned value of 1 beside the
  // live c1.
  EXPECT_EQ(rows(conn, "SELECT edge_id, tombstoned FROM edges ORDER BY edge_id"),
            (std::vector<std::vector<std::string>>{{"c1", "0"}, {"c2", "1"}}));
}

}  // namespace
}  // namespace vexlordb::schema
