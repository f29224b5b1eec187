#include "engine/migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/error.h"
#include "base/log.h"
#include "engine/migration_steps.h"
#include "engine/schema.h"
#include "engine/schema_test_support.h"

namespace vexlordb::schema {
namespace {

using ::testing::HasSubstr;
using testing::count;
using testing::meta_value;
using testing::new_database;
using testing::open_memory;
using testing::rows;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::string_view kSkipMessage =
    "migration: skipping already-applied statement (idempotent replay)";

// The steps from `first` on: 1 to 37, then 39 to 43 (version 38 became 39
// through the schema script alone).
std::vector<uint32_t> steps_from(uint32_t first) {
  std::vector<uint32_t> out;
  for (uint32_t v = first; v <= 37; ++v) out.push_back(v);
  for (uint32_t v : {39u, 40u, 41u, 42u, 43u}) {
    if (first <= v) out.push_back(v);
  }
  return out;
}

// Stores `value` as the schema_version text, as another writer could.
void set_version(Connection& conn, const std::string& value) {
  conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)", value);
}

// The full-text statement of files up to version 40: the default
// tokenizer, which indexes each word form apart.
constexpr std::string_view kUnstemmedFulltext =
    "CREATE VIRTUAL TABLE memories_fts USING fts5(text, content=memories, content_rowid=rowid)";

// A current file turned into one of version 40: its full-text index as that
// version made it, filled from the stored texts.
void make_version_40(Connection& conn) {
  bring_schema_up_to_date(conn);
  conn.exec(str_cat("DROP TABLE memories_fts; ", kUnstemmedFulltext,
                    "; INSERT INTO memories_fts(memories_fts) VALUES ('rebuild')"));
  set_version(conn, "40");
}

// Runs the steps from the stored version on, up to and not including the
// step from `stop`.
void migrate_before(Connection& conn, uint32_t stop) {
  try {
    run_migrations(conn, std::stoi(*meta_value(conn, "schema_version")),
                   [stop](uint32_t from_version, std::string_view) {
                     if (from_version >= stop) throw testing::StopMigration{};
                   });
  } catch (const testing::StopMigration&) {
  }
}

// The steps that run, in order, as seen by the statement hook.
struct StepRecorder {
  std::vector<uint32_t> steps;
  StatementHook hook() {
    return [this](uint32_t from_version, std::string_view) {
      if (steps.empty() || steps.back() != from_version) steps.push_back(from_version);
    };
  }
};

TEST(SplitStatementsTest, CutsWholeStatements) {
  struct Case {
    std::string text;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE a (x);\r\nCREATE TABLE b (y); -- a comment\n",
       {"CREATE TABLE a (x);", "CREATE TABLE b (y);"}},
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  INSERT INTO b VALUES (1);\n  DELETE FROM "
       "b;\nEND;\nSELECT 1;",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  INSERT INTO b VALUES (1);\n  DELETE FROM "
        "b;\nEND;",
        "SELECT 1;"}},
      {"INSERT INTO t VALUES ('a;b');", {"INSERT INTO t VALUES ('a;b');"}},
      {"-- only a comment\n\n;\n  ;", {}},
      {"SELECT 1;\nSELECT 2", {"SELECT 1;", "SELECT 2"}},
      {"SELECT 1 -- trailing; not a cut\n;", {"SELECT 1 \n;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_statements(c.text), c.statements);
  }
}

TEST(MigrationStepsTest, TableCoversEveryVersionOnce) {
  const auto steps = migration_steps();
  ASSERT_EQ(steps.size(), 42u);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].from_version);
    EXPECT_EQ(steps[i].from_version, i < 37 ? i + 1 : i + 2);
    EXPECT_FALSE(split_statements(steps[i].sql).empty());
    // A replayed DROP TABLE would empty a current table: exactly the steps
    // that drop one carry the probe that skips them once applied.
    const bool drops_table = steps[i].sql.find("DROP TABLE") != std::string_view::npos;
    EXPECT_EQ(!steps[i].applied_probe.empty(), drops_table);
  }
}

TEST(RunMigrationIdempotentTest, SkipsOnlyAlreadyAppliedWork) {
  struct Case {
    std::string statement;
    bool skipped;  // false: the error ends the step
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE t ADD COLUMN x INTEGER", true},          // duplicate column name
      {"CREATE TABLE t (y)", true},                          // already exists
      {"ALTER TABLE v ADD COLUMN z INTEGER", true},          // a view
      {"ALTER TABLE u RENAME TO t", true},                   // already another table
      {"ALTER TABLE t RENAME COLUMN gone TO x2", true},      // no such column
      {"ALTER TABLE missing ADD COLUMN x INTEGER", true},    // no such table
      {"INSERT INTO t (x) SELECT missing_col FROM u", false},  // rows moved from a wrong shape
      {"UPDATE t SET x = gone", false},
      {"INSERT INTO t (x) SELECT x FROM missing", true},     // nothing to copy
      {"CREATE TABLE broken (", false},                      // syntax error
      {"INSERT INTO t (x) VALUES (1), (1)", false},          // constraint
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Connection conn = open_memory();
    conn.exec("CREATE TABLE t (x INTEGER UNIQUE); CREATE TABLE u (y); CREATE VIEW v AS SELECT x FROM t;");
    ScopedLogCapture logs;
    if (c.skipped) {
      EXPECT_NO_THROW(run_migration_idempotent(conn, c.statement + ";\nCREATE TABLE after (a);"));
      EXPECT_TRUE(testing::has_object(conn, "after"));
      auto skips = logs.with_message(kSkipMessage);
      ASSERT_EQ(skips.size(), 1u);
      EXPECT_EQ(*skips[0].field("statement"), c.statement + ";");
      EXPECT_EQ(skips[0].target, "vexlordb::engine");
      EXPECT_EQ(skips[0].level, LogLevel::Debug);
    } else {
      try {
        run_migration_idempotent(conn, c.statement + ";\nCREATE TABLE after (a);");
        ADD_FAILURE() << "no error";
      } catch (const VexlorDbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Database);
      }
      EXPECT_FALSE(testing::has_object(conn, "after"));
    }
  }
}

TEST(SchemaVersionTest, ReadsSignedDecimalsAndRefusesOtherText) {
  struct Case {
    std::string insert;  // the meta row, or "" for none
    std::optional<int32_t> version;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, false},
      {"x'3339'", std::nullopt, false},  // a blob is not text
      {"'39'", 39, false},
      {"'+7'", 7, false},
      {"'-3'", -3, false},
      {"'0'", 0, false},
      {"'2147483647'", 2147483647, false},
      {"'2147483648'", std::nullopt, true},
      {"'abc'", std::nullopt, true},
      {"' 5'", std::nullopt, true},
      {"'5 '", std::nullopt, true},
      {"'+-5'", std::nullopt, true},
      {"'39.0'", std::nullopt, true},
      {"''", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    Connection conn = open_memory();
    conn.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    if (!c.insert.empty()) {
      conn.exec(str_cat("INSERT INTO meta VALUES ('schema_version', ", c.insert, ")"));
    }
    if (c.refused) {
      try {
        get_schema_version(conn);
        ADD_FAILURE() << "read";
      } catch (const VexlorDbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Database);
        EXPECT_THAT(e.message(), HasSubstr("is not a number"));
      }
    } else {
      EXPECT_EQ(get_schema_version(conn), c.version);
    }
  }
  Connection no_meta = open_memory();
  EXPECT_EQ(get_schema_version(no_meta), std::nullopt);

  // The refusal shows at most the first 40 bytes of the stored text.
  Connection long_text = open_memory();
  long_text.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  const std::string first40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  set_version(long_text, first40 + "EFGH");
  try {
    get_schema_version(long_text);
    ADD_FAILURE() << "read";
  } catch (const VexlorDbError& e) {
    EXPECT_THAT(e.message(), HasSubstr(str_cat("\"", first40, "...\" is not a number")));
  }
}

// Differences a file migrated from version 1 keeps from a new file, apart
// from rows (checked below): columns added by steps stand at the end of their
// tables in step order, entity_aliases.created_at keeps its default of 0.0,
// claims.proposition_id has no reference and mobility_state.state_status no
// CHECK.
const std::vector<std::string> kMigratedDifferences = {
    "only first: table claims reference proposition_id",
    "differs: table entity_aliases column created_at: REAL notnull=1 default=NULL pk=0 hidden=0 | "
    "REAL notnull=1 default=0.0 pk=0 hidden=0",
    "differs: table memories column order: "
    "rid,type,text,embedding,created_at,updated_at,importance,half_life,last_access,access_count,"
    "valence,consolidated_into,consolidation_status,storage_tier,metadata,namespace,certainty,"
    "domain,source,emotional_state,session_id,due_at,temporal_kind,tombstone_reason,"
    "created_at_unix_micros,embedding_model,prior_rid,resolution_kind,dismissal_reason,"
    "confidence_at_write,embedding_new,embedding_new_model,embedding_generation,confidence_basis,"
    "idempotency_key,origin_actor,kind,drive_id | "
    "rid,type,text,embedding,created_at,updated_at,importance,half_life,last_access,valence,"
    "consolidated_into,consolidation_status,metadata,storage_tier,namespace,access_count,certainty,"
    "domain,source,emotional_state,session_id,due_at,temporal_kind,tombstone_reason,"
    "created_at_unix_micros,embedding_model,prior_rid,resolution_kind,dismissal_reason,"
    "confidence_at_write,embedding_new,embedding_new_model,embedding_generation,kind,drive_id,"
    "confidence_basis,idempotency_key,origin_actor",
    "only first: table mobility_state CHECK (state_status IN ('fresh', 'recomputing', 'failed', "
    "'stale_formula'))",
    "differs: table record_links column order: "
    "link_id,source_rid,target_rid,link_type,status,selection_state,created_at,hlc,origin_actor | "
    "link_id,source_rid,target_rid,link_type,status,created_at,hlc,origin_actor,selection_state",
};

TEST(MigrationTest, VersionOneFileReachesTheCurrentSchema) {
  Connection fresh = new_database();
  Connection conn = open_memory();
  testing::build_v1_fixture(conn);
  StepRecorder recorder;
  EXPECT_EQ(bring_schema_up_to_date(conn, {}, recorder.hook()), 1);

  EXPECT_EQ(recorder.steps, steps_from(1));
  EXPECT_EQ(meta_value(conn, "schema_version"), "44");
  EXPECT_EQ(testing::fingerprint_diff(testing::schema_fingerprint(fresh),
                                      testing::schema_fingerprint(conn)),
            kMigratedDifferences);

  // Rows: the edges became claims under their old ids, with propositions for
  // the live ones; the texts are searchable; the steps' seeds and meta rows
  // are there.
  EXPECT_EQ(rows(conn, "SELECT claim_id, src, rel_type, weight, polarity, extractor, namespace, "
                       "length(proposition_id), regime_tag FROM claims ORDER BY claim_id"),
            (Rows{{"e1", "alice", "works_at", "0.9", "1", "manual", "default", "32", "default"},
                  {"e2", "bob", "born_in", "1.0", "1", "manual", "default", "32", "default"},
                  {"e3", "carol", "likes", "0.5", "1", "manual", "default", "NULL", "default"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM claims c JOIN propositions p USING (proposition_id) "
                        "WHERE p.src = c.src AND p.dst = c.dst AND p.rel_type = c.rel_type"),
            2);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM edges"), 3);
  EXPECT_EQ(rows(conn, "SELECT rid FROM memories_fts f JOIN memories m ON m.rowid = f.rowid "
                       "WHERE memories_fts MATCH 'paris'"),
            (Rows{{"m2"}}));
  conn.exec("INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
  conn.exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
            "VALUES ('m4', 'dora flies kites', 1, 1, 1)");
  EXPECT_EQ(rows(conn, "SELECT rid FROM memories_fts f JOIN memories m ON m.rowid = f.rowid "
                       "WHERE memories_fts MATCH 'kites'"),
            (Rows{{"m4"}}));
  conn.exec("DELETE FROM memories WHERE rid = 'm4'");
  EXPECT_EQ(rows(conn, "SELECT rid, created_at_unix_micros, source, namespace, storage_tier "
                       "FROM memories ORDER BY rid"),
            (Rows{{"m1", "1700000000250000", "user", "default", "hot"},
                  {"m2", "1700000100500000", "user", "default", "hot"},
                  {"m3", "1700000200000000", "user", "default", "hot"}}));
  EXPECT_EQ(rows(conn, "SELECT op_id, applied, origin_actor FROM oplog"), (Rows{{"o1", "1", "local"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM relation_policies WHERE namespace = '*'"), 12);
  EXPECT_EQ(rows(conn, "SELECT overlap_allowed, temporal_required, missing_time_severity, "
                       "uniqueness_scope, qualifier_exceptions FROM relation_policies "
                       "WHERE relation_type = 'born_in'"),
            (Rows{{"0", "0", "high", "[\"dst\"]", "NULL"}}));
  EXPECT_EQ(meta_value(conn, "source_normalization_log_v26"),
            "normalized 0 rows from non-enum source to user");
  EXPECT_EQ(meta_value(conn, "active_generation"), "0");
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM learned_weights"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM personality_traits"), 4);
  EXPECT_FALSE(testing::has_object(conn, "idx_oplog_pending"));
  EXPECT_FALSE(testing::has_object(conn, "claims_new"));
  EXPECT_FALSE(testing::has_object(conn, "idx_edges_src"));
}

// Step 25 resets sources outside the four known ones and counts them.
TEST(MigrationTest, SourceNormalisationCountsWhatItResets) {
  Connection conn = open_memory();
  testing::migrate_v1_to(conn, 25);
  conn.exec("UPDATE memories SET source = 'chat' WHERE rid IN ('m1', 'm2')");
  bring_schema_up_to_date(conn);
  EXPECT_EQ(meta_value(conn, "source_normalization_log_v26"),
            "normalized 2 rows from non-enum source to user");
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM memories WHERE source = 'user'"), 3);
}

// Step 6 mirrors the JSON arrays into the join tables, skipping empty,
// missing and malformed arrays.
TEST(MigrationTest, JoinTablesAreFilledFromTheirArrays) {
  Connection conn = open_memory();
  testing::migrate_v1_to(conn, 6);
  conn.exec(R"sql(
INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, source_rids, created_at, hlc, origin_actor) VALUES
    ('t1', 'x', 1, 'r', 'a', '["m1","m2","m1"]', 0, x'00', 'a'),
    ('t2', 'x', 1, 'r', 'a', '[]', 0, x'00', 'a'),
    ('t3', 'x', 1, 'r', 'a', 'not json', 0, x'00', 'a');
INSERT INTO patterns (pattern_id, pattern_type, confidence, description, evidence_rids, entity_names, first_seen, last_confirmed, hlc, origin_actor) VALUES
    ('p1', 'x', 0.5, 'd', '["m3"]', '["alice","acme"]', 0, 0, x'00', 'a');
)sql");
  bring_schema_up_to_date(conn);
  EXPECT_EQ(rows(conn, "SELECT trigger_id, rid FROM trigger_source_rids ORDER BY rid"),
            (Rows{{"t1", "m1"}, {"t1", "m2"}}));
  EXPECT_EQ(rows(conn, "SELECT pattern_id, rid FROM pattern_evidence"), (Rows{{"p1", "m3"}}));
  EXPECT_EQ(rows(conn, "SELECT entity_name FROM pattern_entities ORDER BY entity_name"),
            (Rows{{"acme"}, {"alice"}}));
}

// A file whose version lags its shape (as an engine that wrote no per-step
// version leaves after an interrupted migration) replays every step: the
// replay succeeds, skips what is applied, and changes neither the schema nor
// the rows of the tables the destructive steps would drop.
TEST(MigrationTest, ReplayingEveryStepKeepsSchemaAndRows) {
  for (bool migrated : {false, true}) {
    SCOPED_TRACE(migrated ? "migrated from version 1" : "new file");
    Connection conn = migrated ? open_memory() : new_database();
    if (migrated) {
      testing::build_v1_fixture(conn);
      bring_schema_up_to_date(conn);
    }
    conn.exec(R"sql(
INSERT OR IGNORE INTO propositions (proposition_id, src, rel_type, dst, created_at) VALUES ('p9', 'dave', 'knows', 'erin', 0);
INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, regime_tag, self_generated) VALUES ('c9', 'dave', 'erin', 'knows', 0, 'p9', 'lab', 1);
INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, sum_results, last_seen) VALUES ('ns', 'q', 'Q', 3, 1.5, 9, 0);
)sql");
    const auto schema_before = testing::schema_fingerprint(conn);
    const Rows claims_before = rows(conn, "SELECT * FROM claims ORDER BY claim_id");
    const Rows demand_before = rows(conn, "SELECT * FROM recall_demand");

    conn.exec("UPDATE meta SET value = '1' WHERE key = 'schema_version'");
    ScopedLogCapture logs;
    StepRecorder recorder;
    bring_schema_up_to_date(conn, {}, recorder.hook());
    EXPECT_EQ(recorder.steps.size(), 39u);  // 17, 32 and 40 are skipped by their probes
    EXPECT_FALSE(logs.with_message(kSkipMessage).empty());
    EXPECT_EQ(meta_value(conn, "schema_version"), "44");
    EXPECT_EQ(testing::fingerprint_diff(schema_before, testing::schema_fingerprint(conn)),
              std::vector<std::string>{});
    EXPECT_EQ(rows(conn, "SELECT * FROM claims ORDER BY claim_id"), claims_before);
    EXPECT_EQ(rows(conn, "SELECT * FROM recall_demand"), demand_before);
    EXPECT_FALSE(testing::has_object(conn, "idx_oplog_pending"));
  }
}

struct VersionCase {
  std::string name;
  // Builds the file; gets a fresh in-memory connection.
  std::function<void(Connection&)> build;
  std::vector<uint32_t> steps;         // the steps that run, in order
  std::optional<std::string> version;  // the version row afterwards
  std::vector<std::string> refusal;    // texts of the refusal, empty when the open succeeds
  bool from_v1 = false;                // ends with the differences of a migrated file
};

TEST(MigrationTest, StoredVersionDecidesTheSteps) {
  const std::vector<VersionCase> cases = {
      {"unreadable: new empty file", [](Connection&) {}, {}, "44", {}},
      {"unreadable: meta without a version row",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         c.exec("DELETE FROM meta WHERE key = 'schema_version'");
       },
       {}, "44", {}},
      {"garbage",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         set_version(c, "abc");
       },
       {}, "abc", {"\"abc\"", "is not a number"}},
      {"5", [](Connection& c) { testing::migrate_v1_to(c, 5); }, steps_from(5), "44", {}, true},
      {"37", [](Connection& c) { testing::migrate_v1_to(c, 37); }, {37, 39, 40, 41, 42, 43}, "44", {}, true},
      {"38", [](Connection& c) { testing::migrate_v1_to(c, 38); }, {39, 40, 41, 42, 43}, "44", {}, true},
      {"39",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         set_version(c, "39");
       },
       {39, 41, 42, 43}, "44", {}},
      {"40", [](Connection& c) { make_version_40(c); }, {40, 41, 42, 43}, "44", {}},
      {"41",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         set_version(c, "41");
       },
       {41, 42, 43}, "44", {}},
      {"42",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         set_version(c, "42");
       },
       {42, 43}, "44", {}},
      {"43",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         set_version(c, "43");
       },
       {43}, "44", {}},
      {"44", [](Connection& c) { bring_schema_up_to_date(c); }, {}, "44", {}},
      // The statement readings came without a new version: a file of the
      // build before them keeps its version and opens in either build.
      {"44 without the statement readings",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         for (const char* trigger : {"inserted", "text", "tombstoned", "live_again", "created",
                                     "deleted"}) {
           c.exec(str_cat("DROP TRIGGER statement_reading_", trigger));
         }
         c.exec("DROP TABLE statement_readings; DROP TABLE statement_reading_queue; "
                "DROP TABLE statement_reading_backlog");
       },
       {}, "44", {}},
      {"45",
       [](Connection& c) {
         bring_schema_up_to_date(c);
         set_version(c, "45");
       },
       {}, "45", {"schema version 45", "newer than version 44"}},
  };
  Connection fresh = new_database();
  const auto fresh_schema = testing::schema_fingerprint(fresh);
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = open_memory();
    c.build(conn);
    const auto before = testing::dump_database(conn);
    StepRecorder recorder;
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(bring_schema_up_to_date(conn, {}, recorder.hook()));
      EXPECT_EQ(testing::fingerprint_diff(fresh_schema, testing::schema_fingerprint(conn)),
                c.from_v1 ? kMigratedDifferences : std::vector<std::string>{});
    } else {
      try {
        bring_schema_up_to_date(conn, {}, recorder.hook());
        ADD_FAILURE() << "opened";
      } catch (const VexlorDbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Database);
        for (const std::string& text : c.refusal) EXPECT_THAT(e.message(), HasSubstr(text));
      }
      EXPECT_EQ(testing::dump_database(conn), before) << "a refused file is left untouched";
    }
    EXPECT_EQ(recorder.steps, c.steps);
    EXPECT_EQ(meta_value(conn, "schema_version"), c.version);
  }
}

// Step 39: impressions gain the evidence columns (older rows keep NULL and
// 0), and weights fitted to the earlier ranking score are not reused: the
// live row goes back to the defaults under the next generation, recorded as
// the active history row (replacing a rejected fit of that generation), and
// the earlier fits are marked rolled back so that no rollback restores
// them. A file never fitted keeps its weights; replaying the step changes
// nothing.
TEST(MigrationTest, RankingScoreStepResetsFittedWeights) {
  for (bool fitted : {true, false}) {
    SCOPED_TRACE(fitted ? "fitted" : "never fitted");
    Connection conn = open_memory();
    testing::migrate_v1_to(conn, 38);
    conn.exec(R"sql(
INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, f_importance, f_valence, keyword_boosted, score, weight_generation, created_at) VALUES ('e1', 'r1', 0, 0.8, 0.1, 0.2, 0.5, 0.0, 1, 1.2, 3, 100);
)sql");
    if (fitted) {
      conn.exec(R"sql(
UPDATE learned_weights SET w_sim = 0.7, w_decay = 0.1, w_recency = 0.2, gate_tau = 0.3, alpha_imp = 0.6, keyword_boost = 0.4, generation = 3 WHERE id = 1;
INSERT INTO learned_weights_history (generation, weights_json, fitted_at, swap_reason, status, evidence_watermark) VALUES
  (2, '{}', 10, 'held-out improvement', 'superseded', 50),
  (3, '{}', 20, 'held-out improvement', 'active', 70),
  (4, '{}', 30, 'improves=false', 'rejected', 90);
)sql");
    }
    const Rows weights_before = rows(conn, "SELECT * FROM learned_weights");
    migrate_before(conn, 43);

    EXPECT_EQ(rows(conn, "SELECT f_relative_similarity, f_keyword, f_fixed_part "
                         "FROM recall_impressions"),
              (Rows{{"NULL", "NULL", "0.0"}}));
    if (!fitted) {
      EXPECT_EQ(rows(conn, "SELECT * FROM learned_weights"), weights_before);
      EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM learned_weights_history"), 0);
      continue;
    }
    EXPECT_EQ(rows(conn, "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, "
                         "generation, updated_at IS NOT NULL FROM learned_weights"),
              (Rows{{"0.5", "0.2", "0.3", "0.25", "0.8", "0.31", "4", "1"}}));
    EXPECT_EQ(rows(conn, "SELECT generation, status, evidence_watermark FROM "
                         "learned_weights_history ORDER BY generation"),
              (Rows{{"2", "rolled_back", "50.0"},
                    {"3", "rolled_back", "70.0"},
                    {"4", "active", "90.0"}}));
    EXPECT_EQ(rows(conn, "SELECT weights_json, swap_reason FROM learned_weights_history "
                         "WHERE generation = 4"),
              (Rows{{R"({"w_sim":0.5,"w_decay":0.2,"w_recency":0.3,"gate_tau":0.25,)"
                     R"("alpha_imp":0.8,"keyword_boost":0.31,"generation":4})",
                     "ranking score changed: weights reset to the defaults"}}));

    const Rows history = rows(conn, "SELECT * FROM learned_weights_history ORDER BY generation");
    const Rows live = rows(conn, "SELECT * FROM learned_weights");
    set_version(conn, "39");
    migrate_before(conn, 43);
    EXPECT_EQ(rows(conn, "SELECT * FROM learned_weights_history ORDER BY generation"), history);
    EXPECT_EQ(rows(conn, "SELECT * FROM learned_weights"), live);
  }
}

// Step 43: recall's evidence is read against the query's candidates, so
// the evidence impressions recorded before is cleared (the learning leaves
// those rows out) and weights fitted to it are reset to the defaults under
// the next generation, the earlier fits marked rolled back, as step 39 did.
// A file never fitted keeps its weights. The meta row it writes keeps a
// replay from clearing evidence recorded since or resetting weights fitted
// since; a new file has the row from the schema script.
TEST(MigrationTest, EvidenceScaleStepClearsTheEvidenceAndResetsFittedWeights) {
  const std::string kReason =
      "evidence read against the query's candidates: weights reset to the defaults";
  for (bool fitted : {true, false}) {
    SCOPED_TRACE(fitted ? "fitted" : "never fitted");
    Connection conn = open_memory();
    bring_schema_up_to_date(conn);
    conn.exec(R"sql(
DELETE FROM meta WHERE key = 'recall_evidence_scale';
INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, f_importance, f_valence, keyword_boosted, score, weight_generation, created_at, f_relative_similarity, f_keyword, f_fixed_part) VALUES ('e1', 'r1', 0, 0.8, 0.1, 0.2, 0.5, 0.0, 1, 1.2, 7, 100, 0.9, 0.6, 0.25);
)sql");
    if (fitted) {
      conn.exec(R"sql(
UPDATE learned_weights SET w_sim = 0.7, w_decay = 0.1, w_recency = 0.2, gate_tau = 0.3, alpha_imp = 0.6, keyword_boost = 0.4, generation = 7 WHERE id = 1;
INSERT INTO learned_weights_history (generation, weights_json, fitted_at, swap_reason, status, evidence_watermark) VALUES
  (6, '{}', 10, 'held-out improvement', 'superseded', 50),
  (7, '{}', 20, 'held-out improvement', 'active', 70);
)sql");
    }
    const Rows weights_before = rows(conn, "SELECT * FROM learned_weights");
    set_version(conn, "43");
    bring_schema_up_to_date(conn);

    EXPECT_EQ(rows(conn, "SELECT f_similarity, f_relative_similarity, f_keyword, f_fixed_part "
                         "FROM recall_impressions"),
              (Rows{{"0.8", "NULL", "NULL", "0.25"}}));
    EXPECT_EQ(meta_value(conn, "recall_evidence_scale"), "standardised_over_candidates");
    if (!fitted) {
      EXPECT_EQ(rows(conn, "SELECT * FROM learned_weights"), weights_before);
      EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM learned_weights_history"), 0);
      continue;
    }
    EXPECT_EQ(rows(conn, "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, "
                         "generation FROM learned_weights"),
              (Rows{{"0.5", "0.2", "0.3", "0.25", "0.8", "0.31", "8"}}));
    EXPECT_EQ(rows(conn, "SELECT generation, status, evidence_watermark, swap_reason FROM "
                         "learned_weights_history ORDER BY generation"),
              (Rows{{"6", "rolled_back", "50.0", "held-out improvement"},
                    {"7", "rolled_back", "70.0", "held-out improvement"},
                    {"8", "active", "70.0", kReason}}));

    // Evidence recorded and weights fitted on the new scale survive a replay.
    conn.exec(R"sql(
UPDATE recall_impressions SET f_relative_similarity = 0.4, f_keyword = 0.1;
UPDATE learned_weights SET w_sim = 0.6, generation = 9 WHERE id = 1;
)sql");
    const Rows impressions = rows(conn, "SELECT * FROM recall_impressions");
    const Rows history = rows(conn, "SELECT * FROM learned_weights_history ORDER BY generation");
    const Rows live = rows(conn, "SELECT * FROM learned_weights");
    set_version(conn, "43");
    bring_schema_up_to_date(conn);
    EXPECT_EQ(rows(conn, "SELECT * FROM recall_impressions"), impressions);
    EXPECT_EQ(rows(conn, "SELECT * FROM learned_weights_history ORDER BY generation"), history);
    EXPECT_EQ(rows(conn, "SELECT * FROM learned_weights"), live);
  }
  Connection fresh = new_database();
  EXPECT_EQ(meta_value(fresh, "recall_evidence_scale"), "standardised_over_candidates");
}

// Step 41: the demand tally changed its figure (the best similarity among
// a recall's hits, not the first hit's score), so the rows tallied before
// are deleted, in every namespace, and the figure is recorded; replaying
// the step keeps the rows tallied since. A new file records the figure from
// the schema script.
TEST(MigrationTest, DemandFigureStepResetsTheTallyOnce) {
  Connection conn = open_memory();
  bring_schema_up_to_date(conn);
  conn.exec(R"sql(
DELETE FROM meta WHERE key = 'recall_demand_figure';
INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, sum_results, last_seen) VALUES
  ('', 'where is the key', 'Where is the key?', 3, 1.85, 30, 10),
  ('work', 'boiling point', 'Boiling point?', 5, 3.1, 50, 20);
)sql");
  set_version(conn, "41");
  bring_schema_up_to_date(conn);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM recall_demand"), 0);
  EXPECT_EQ(meta_value(conn, "recall_demand_figure"), "best_similarity");
  EXPECT_EQ(meta_value(conn, "schema_version"), "44");

  conn.exec(R"sql(
INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, sum_results, last_seen) VALUES
  ('', 'where is the key', 'Where is the key?', 1, 0.3, 10, 30);
)sql");
  set_version(conn, "41");
  bring_schema_up_to_date(conn);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM recall_demand"), 1);

  Connection fresh = new_database();
  EXPECT_EQ(meta_value(fresh, "recall_demand_figure"), "best_similarity");
}

// The seed writers of other subsystems run after the script, before the
// version write; an error of theirs ends the open unchanged.
TEST(MigrationTest, SeedWritersRunBetweenScriptAndVersion) {
  Connection conn = open_memory();
  std::vector<std::string> seen;
  const std::vector<SeedWriter> seeds = {
      [&](Connection& c) {
        seen.push_back(str_cat("categories ", count(c, "SELECT COUNT(*) FROM substitution_categories"),
                               " ", meta_value(c, "schema_version").value_or("none")));
      },
      [&](Connection&) { seen.push_back("registries"); },
  };
  EXPECT_EQ(bring_schema_up_to_date(conn, seeds), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"categories 0 none", "registries"}));

  Connection failing = open_memory();
  const std::vector<SeedWriter> broken = {
      [](Connection&) { throw VexlorDbError::Database("seed failed"); }};
  EXPECT_THROW(bring_schema_up_to_date(failing, broken), VexlorDbError);
  EXPECT_EQ(meta_value(failing, "schema_version"), std::nullopt);
}

// An open interrupted inside the claims rebuild, after its DROP TABLE, rolls
// the whole step back: the file keeps version 17 and every claim, opens
// again, and then migrates to the end.
TEST(MigrationTest, InterruptedClaimsRebuildKeepsEveryClaim) {
  const std::string path = testing::temp_db_path("interrupted_step_17");
  {
    Connection conn = testing::open_file(path);
    testing::migrate_v1_to(conn, 17);
    ASSERT_EQ(meta_value(conn, "schema_version"), "17");
    bool dropped = false;
    const StatementHook interrupt = [&](uint32_t from_version, std::string_view statement) {
      if (from_version != 17) return;
      if (dropped) throw std::runtime_error("interrupted");
      dropped = statement.rfind("DROP TABLE claims", 0) == 0;
    };
    EXPECT_THROW(bring_schema_up_to_date(conn, {}, interrupt), std::runtime_error);
    EXPECT_TRUE(dropped);
  }
  Connection conn = testing::open_file(path);
  EXPECT_EQ(meta_value(conn, "schema_version"), "17");
  EXPECT_EQ(rows(conn, "SELECT claim_id FROM claims ORDER BY claim_id"), (Rows{{"e1"}, {"e2"}, {"e3"}}));
  EXPECT_FALSE(testing::has_object(conn, "claims_new"));
  EXPECT_TRUE(testing::has_object(conn, "edges"));

  StepRecorder recorder;
  bring_schema_up_to_date(conn, {}, recorder.hook());
  EXPECT_EQ(recorder.steps, steps_from(17));
  EXPECT_EQ(meta_value(conn, "schema_version"), "44");
  EXPECT_EQ(rows(conn, "SELECT claim_id FROM claims ORDER BY claim_id"), (Rows{{"e1"}, {"e2"}, {"e3"}}));
}

// Step 40 rebuilds the full-text index with the stemming tokenizer from the
// stored texts, sealed ones as they are stored; the triggers keep the
// rebuilt index in step (a delete cuts a text as its insert did), and a
// step interrupted after its drop leaves the earlier index whole.
TEST(MigrationTest, FulltextStepStemsTheIndexFromTheStoredTexts) {
  const std::string path = testing::temp_db_path("fulltext_step.db");
  const auto matches = [](Connection& conn, const std::string& expression) {
    return rows(conn, str_cat("SELECT m.rid FROM memories_fts f JOIN memories m "
                              "ON m.rowid = f.rowid WHERE memories_fts MATCH '",
                              expression, "' ORDER BY m.rid"));
  };
  const auto check_index = [](Connection& conn) {
    conn.exec("INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
  };
  {
    Connection conn = testing::open_file(path);
    make_version_40(conn);
    conn.exec(R"sql(
INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES
    ('m1', 'the flexibility of thin cones', 1, 1, 1),
    ('m2', 'these results agree there', 1, 1, 1),
    ('m3', 'q8Z+0bX/mW1kPz9aVt2Lr0y3c4N5eHh4eA==', 1, 1, 1);
)sql");
    ASSERT_EQ(matches(conn, "flexible"), Rows{});
    bool dropped = false;
    const StatementHook interrupt = [&](uint32_t from_version, std::string_view statement) {
      if (from_version != 40) return;
      if (dropped) throw std::runtime_error("interrupted");
      dropped = statement.rfind("DROP TABLE", 0) == 0;
    };
    EXPECT_THROW(bring_schema_up_to_date(conn, {}, interrupt), std::runtime_error);
    EXPECT_TRUE(dropped);
  }
  Connection conn = testing::open_file(path);
  EXPECT_EQ(meta_value(conn, "schema_version"), "40");
  EXPECT_EQ(count(conn, str_cat("SELECT COUNT(*) FROM sqlite_master WHERE name = 'memories_fts' "
                                "AND sql = '", kUnstemmedFulltext, "'")),
            1);
  check_index(conn);

  bring_schema_up_to_date(conn);
  EXPECT_EQ(meta_value(conn, "schema_version"), "44");
  check_index(conn);
  EXPECT_EQ(matches(conn, "flexible"), (Rows{{"m1"}}));
  EXPECT_EQ(matches(conn, "cone"), (Rows{{"m1"}}));
  EXPECT_EQ(matches(conn, "theory"), Rows{});
  EXPECT_EQ(matches(conn, "\"q8Z+0bX/mW1kPz9aVt2Lr0y3c4N5eHh4eA==\""), (Rows{{"m3"}}));
  conn.exec("UPDATE memories SET text = 'a stable theory' WHERE rid = 'm2'");
  conn.exec("DELETE FROM memories WHERE rid = 'm3'");
  check_index(conn);
  EXPECT_EQ(matches(conn, "stable AND theories"), (Rows{{"m2"}}));
  EXPECT_EQ(matches(conn, "results"), Rows{});
}

// A step whose transaction ends under it (as an I/O failure inside SQLite
// can end it) fails instead of going on in autocommit mode: its version is
// not written, and the next open runs the step again.
TEST(MigrationTest, StepThatLosesItsTransactionFails) {
  Connection conn = open_memory();
  testing::migrate_v1_to(conn, 37);
  bool ended = false;
  const StatementHook end_transaction = [&](uint32_t from_version, std::string_view) {
    if (from_version != 37 || ended) return;
    conn.exec("ROLLBACK");
    ended = true;
  };
  try {
    bring_schema_up_to_date(conn, {}, end_transaction);
    ADD_FAILURE() << "opened";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    EXPECT_THAT(e.message(), HasSubstr("migration step 37 lost its transaction"));
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(meta_value(conn, "schema_version"), "37");

  StepRecorder recorder;
  bring_schema_up_to_date(conn, {}, recorder.hook());
  EXPECT_EQ(recorder.steps, steps_from(37));
  EXPECT_EQ(meta_value(conn, "schema_version"), "44");
}

// A claims table missing a column the rebuild copies makes the step fail
// before its DROP TABLE; the claims stay.
TEST(MigrationTest, RebuildNeverDropsClaimsItCouldNotCopy) {
  Connection conn = open_memory();
  testing::migrate_v1_to(conn, 17);
  conn.exec("DROP VIEW edges; ALTER TABLE claims DROP COLUMN span_end;");
  EXPECT_THROW(bring_schema_up_to_date(conn), VexlorDbError);
  EXPECT_EQ(meta_value(conn, "schema_version"), "17");
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM claims"), 3);
}

}  // namespace
}  // namespace vexlordb::schema
