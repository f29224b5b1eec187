/*
 * Runs the registry seeding against databases built by schema_database() and reads the resulting
 * tables back through SQL. The three tests cover a first seeding, a second seeding over rows
 * edited or deleted in between, and a seeding cut short by a failing insert. Each test opens its
 * own connection, so no rows carry over between them. Expected values are written out here instead
 * of being taken from kMoveTypes and kInferenceBases, so changing a built-in row means changing
 * this file too.
 */
#include "claims/moves.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "engine/seeding_test_support.h"
#include "engine/schema_test_support.h"

namespace vexlordb::moves {
namespace {

using schema::testing::count;
using schema::testing::rows;

using seeding_testing::expect_database_error;
using seeding_testing::Rows;
using seeding_testing::schema_database;

TEST(SeedRegistriesTest, FreshDatabaseGetsEveryMoveTypeAndBasis) {
  Connection conn = schema_database();
  // The two clock readings bracket the call, giving the range in which introduced_at must fall.
  const double before = now_secs();
  seed_registries_inner(conn);
  const double after = now_secs();

  // Ordering by rowid follows insertion order in a freshly filled table, so this pins the sequence
  // of the seeds as well as their values.
  EXPECT_EQ(rows(conn, "SELECT move_type, status, default_expected_evaluation_horizon_ms, "
                       "deprecated_at FROM move_type_registry ORDER BY rowid"),
            (Rows{{"analogy", "active", "60000", "NULL"},
                  {"decomposition", "active", "30000", "NULL"},
                  {"aggregate_back", "active", "30000", "NULL"},
                  {"negate_and_test", "active", "300000", "NULL"},
                  {"source_audit", "active", "900000", "NULL"},
                  {"ladder_up", "active", "60000", "NULL"},
                  {"contradiction_triage", "active", "120000", "NULL"},
                  {"source_downgrade", "active", "NULL", "NULL"},
                  {"source_upgrade", "active", "NULL", "NULL"},
                  {"regime_transfer", "active", "300000", "NULL"},
                  {"compression", "active", "604800000", "NULL"},
                  {"hypothesis_generation", "active", "2592000000", "NULL"},
                  {"quarantine", "active", "NULL", "NULL"}}));
  // The comparison above sees values as text, so the storage class is checked separately. Of the
  // 13 move types, three have no horizon and stay NULL, which leaves 10 integers.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM move_type_registry WHERE "
                        "typeof(default_expected_evaluation_horizon_ms) = 'integer'"),
            10);
  EXPECT_EQ(rows(conn, "SELECT basis_type, status FROM inference_basis_registry ORDER BY rowid"),
            (Rows{{"structural_pattern_match", "active"},
                  {"temporal_correlation", "active"},
                  {"source_lineage_inference", "active"},
                  {"operator_signature_match", "active"},
                  {"human_annotation", "active"}}));

  // Descriptions, including the ones with non-ASCII symbols, stored as UTF-8.
  EXPECT_EQ(rows(conn, "SELECT description FROM move_type_registry WHERE move_type IN "
                       "('source_audit', 'contradiction_triage', 'aggregate_back') ORDER BY rowid"),
            (Rows{{"Recombine case-wise sub-claims into an aggregate (dual of decomposition)"},
                  {"Inspect and reweight claims from a shared source (requires "
                   "\xCF\x88_ancestral < 1.0)"},
                  {"Structured evaluation of a \xCE\x93(c) contest signature"}}));
  EXPECT_EQ(rows(conn, "SELECT description FROM inference_basis_registry "
                       "WHERE basis_type = 'operator_signature_match'"),
            (Rows{{"Operator-specific side effects (e.g. compression artifact shape) were "
                   "observed"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM inference_basis_registry WHERE description = ''"
                        " OR description IS NULL"),
            0);

  // One distinct value across all rows shows that the clock is read once per call, not once per
  // row.
  auto times = rows(conn, "SELECT DISTINCT introduced_at FROM move_type_registry");
  ASSERT_EQ(times.size(), 1u);
  const double introduced_at = std::stod(times[0][0]);
  // The value has passed through text and std::stod, so a millisecond of slack on both sides
  // absorbs any digits lost on the way.
  EXPECT_GE(introduced_at, before - 1e-3);
  EXPECT_LE(introduced_at, after + 1e-3);
}

TEST(SeedRegistriesTest, RepeatedRunsKeepRowsAndRestoreDeletedOnes) {
  Connection conn = schema_database();
  seed_registries_inner(conn);
  // Setting introduced_at to 1.0 on every row marks the first seeding; a row inserted later
  // carries the current time and can be told apart.
  conn.exec(
      "UPDATE move_type_registry SET introduced_at = 1.0;"
      "UPDATE move_type_registry SET status = 'deprecated', deprecated_at = 2.0, "
      "default_expected_evaluation_horizon_ms = 5 WHERE move_type = 'analogy';"
      "UPDATE inference_basis_registry SET description = 'edited' "
      "WHERE basis_type = 'human_annotation';"
      "DELETE FROM move_type_registry WHERE move_type = 'quarantine';"
      "DELETE FROM inference_basis_registry WHERE basis_type = 'temporal_correlation';");
  // The snapshot takes every column of the 12 surviving rows. Sorting by the first column keeps
  // the comparison independent of rowids.
  const Rows moves_before =
      rows(conn, "SELECT * FROM move_type_registry WHERE move_type <> 'quarantine' ORDER BY 1");
  seed_registries_inner(conn);

  // 12 surviving move types plus the restored one make 13; likewise 4 bases plus one make 5.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM move_type_registry"), 13);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM inference_basis_registry"), 5);
  EXPECT_EQ(rows(conn, "SELECT * FROM move_type_registry WHERE move_type <> 'quarantine' "
                       "ORDER BY 1"),
            moves_before);
  // The snapshot alone would also match if the edits had never taken effect, so the edited values
  // are spelled out.
  EXPECT_EQ(rows(conn, "SELECT status, deprecated_at, default_expected_evaluation_horizon_ms "
                       "FROM move_type_registry WHERE move_type = 'analogy'"),
            (Rows{{"deprecated", "2.0", "5"}}));
  // The introduced_at condition matches only a row inserted by the second call.
  EXPECT_EQ(rows(conn, "SELECT status, default_expected_evaluation_horizon_ms FROM "
                       "move_type_registry WHERE move_type = 'quarantine' AND introduced_at > 1.0"),
            (Rows{{"active", "NULL"}}));
  EXPECT_EQ(rows(conn, "SELECT basis_type, description FROM inference_basis_registry WHERE "
                       "basis_type IN ('human_annotation', 'temporal_correlation') ORDER BY 1"),
            (Rows{{"human_annotation", "edited"},
                  {"temporal_correlation",
                   "Time-proximity between a trigger and observed effects suggests a move"}}));
}

TEST(SeedRegistriesTest, FailingInsertStopsAndKeepsEarlierRows) {
  Connection conn = schema_database();
  // 'ladder_up' is the sixth move type, so five rows are in place when the trigger fires.
  // RAISE(ABORT) undoes only the statement that failed, not those completed before it.
  conn.exec(
      "CREATE TRIGGER refuse_ladder_up BEFORE INSERT ON move_type_registry "
      "WHEN NEW.move_type = 'ladder_up' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  expect_database_error([&] { seed_registries_inner(conn); }, "refused");
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM move_type_registry"), 5);
  // Zero rows here shows that the move types are seeded first and that the error ends the call
  // before any basis is inserted.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM inference_basis_registry"), 0);
}

}  // namespace
}  // namespace vexlordb::moves
