/*
 * Runs populate_seed_categories() and checks the rows it leaves in substitution_categories and
 * substitution_members. The first five tests call it directly on a connection from
 * schema_database(), and the last reaches it through VexlorDB::open on a file that is closed and
 * opened again. Between runs the tests edit, delete or rename seed rows, then tell kept rows from
 * restored ones by confidence and created_at. Rows come back as text, so expected values are
 * strings such as "15", "1.0" and "NULL".
 */
#include "conflicts/seed_categories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_util.h"
#include "base/time.h"
#include "engine/engine_test_support.h"
#include "engine/seeding_test_support.h"
#include "engine/schema_test_support.h"

namespace vexlordb::seed_categories {
namespace {

using schema::testing::count;
using schema::testing::dump_database;
using schema::testing::rows;

using seeding_testing::expect_database_error;
using seeding_testing::Rows;
using seeding_testing::schema_database;

TEST(SeedCategoriesTest, FreshDatabaseGetsEveryCategoryAndMember) {
  Connection conn = schema_database();
  // The two clock readings bracket the call, so the stored time can be checked against a window
  // without a fake clock.
  const double before = now_secs();
  populate_seed_categories(conn);
  const double after = now_secs();

  // Categories in table order, each with its member count.
  EXPECT_EQ(rows(conn, "SELECT c.id, c.name, c.conflict_mode, c.status, c.origin_actor, "
                       "(SELECT COUNT(*) FROM substitution_members m WHERE m.category_id = c.id) "
                       "FROM substitution_categories c ORDER BY c.rowid"),
            (Rows{{"seed_databases", "databases", "exclusive", "active", "seed", "15"},
                  {"seed_cloud_providers", "cloud_providers", "exclusive", "active", "seed", "8"},
                  {"seed_programming_languages", "programming_languages", "exclusive", "active",
                   "seed", "15"},
                  {"seed_frameworks", "frameworks", "exclusive", "active", "seed", "12"},
                  {"seed_roles", "roles", "exclusive", "active", "seed", "10"},
                  {"seed_infrastructure", "infrastructure", "exclusive", "active", "seed", "8"},
                  {"seed_editors_tools", "editors_tools", "exclusive", "active", "seed", "6"},
                  {"seed_llm_providers", "llm_providers", "exclusive", "active", "seed", "6"}}));

  // The sum of the member counts above: 15 + 8 + 15 + 12 + 10 + 8 + 6 + 6. A member with a
  // category_id outside the table would show here as a surplus.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members"), 80);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members WHERE context_hint IS NOT NULL"),
            16);
  // One query checks the fixed columns and the id rule together. SQLite's substr counts from 1, so
  // substr('seed_databases', 6) is 'databases', and with token 'mysql' the id must be
  // 'seed_databases_mysql'.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members WHERE source = 'seed' AND "
                        "status = 'active' AND confidence = 0.95 AND origin_actor = 'seed' AND "
                        "hlc = zeroblob(16) AND id = 'seed_' || substr(category_id, 6) || '_' "
                        "|| token_normalized"),
            80);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_categories WHERE hlc = zeroblob(16)"),
            8);

  // One timestamp for every row of the call, taken during it.
  auto times = rows(conn,
                    "SELECT DISTINCT created_at, updated_at FROM substitution_categories UNION "
                    "SELECT DISTINCT created_at, updated_at FROM substitution_members");
  // UNION drops duplicates across both tables, so a single row means that categories and members
  // share one pair of times. The test must stop here on failure because the next lines index
  // times[0].
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0][0], times[0][1]);
  const double created_at = std::stod(times[0][0]);
  // The time has passed through text and std::stod, so a millisecond on either side leaves room
  // for rounding.
  EXPECT_GE(created_at, before - 1e-3);
  EXPECT_LE(created_at, after + 1e-3);
}

TEST(SeedCategoriesTest, MemberRowsCarryDisplayFormsAndHints) {
  Connection conn = schema_database();
  populate_seed_categories(conn);

  // A sample of the harder rows: tokens with punctuation that goes into the id ("c++", "c#"),
  // display forms that are more than a change of case ("VS Code", "Next.js"), and members with and
  // without a hint. Hints are compared as exact text, so a space after a comma in the JSON would
  // fail.
  const Rows expected = {
      {"seed_databases_mysql", "seed_databases", "mysql", "MySQL", "NULL"},
      {"seed_databases_planetscale", "seed_databases", "planetscale", "PlanetScale", "NULL"},
      {"seed_editors_tools_cursor", "seed_editors_tools", "cursor", "Cursor",
       R"(["editor","ide","ai","coding"])"},
      {"seed_editors_tools_vscode", "seed_editors_tools", "vscode", "VS Code", "NULL"},
      {"seed_frameworks_nextjs", "seed_frameworks", "nextjs", "Next.js", "NULL"},
      {"seed_frameworks_spring", "seed_frameworks", "spring", "Spring",
       R"(["java","boot","framework","dependency"])"},
      {"seed_llm_providers_meta", "seed_llm_providers", "meta", "Meta",
       R"(["ai","llm","llama","model"])"},
      {"seed_programming_languages_c#", "seed_programming_languages", "c#", "C#", "NULL"},
      {"seed_programming_languages_c++", "seed_programming_languages", "c++", "C++", "NULL"},
      {"seed_programming_languages_go", "seed_programming_languages", "go", "Go",
       R"(["language","backend","compile","golang"])"},
      {"seed_roles_mobile", "seed_roles", "mobile", "mobile",
       R"(["engineer","developer","ios","android","role"])"},
      {"seed_roles_sre", "seed_roles", "sre", "SRE", "NULL"},
  };
  for (const auto& row : expected) {
    SCOPED_TRACE(row[0]);
    // Comparing with a list of one row also fails when the id is missing, since the result is then
    // empty.
    EXPECT_EQ(rows(conn, "SELECT id, category_id, token_normalized, token_display, context_hint "
                         "FROM substitution_members WHERE id = '" + row[0] + "'"),
              Rows{row});
  }
}

TEST(SeedCategoriesTest, RepeatedRunsKeepRowsAndRestoreDeletedOnes) {
  Connection conn = schema_database();
  populate_seed_categories(conn);
  const Rows first = dump_database(conn);
  populate_seed_categories(conn);
  EXPECT_EQ(dump_database(conn), first);

  // Edits made after seeding survive; deleted seed rows come back with the
  // time of the later run.
  conn.exec(
      "UPDATE substitution_members SET created_at = 1.0, updated_at = 1.0;"
      "UPDATE substitution_categories SET created_at = 1.0, updated_at = 1.0;"
      "UPDATE substitution_members SET confidence = 1.0, context_hint = '[\"x\"]' "
      "WHERE id = 'seed_databases_redis';"
      "DELETE FROM substitution_members WHERE id = 'seed_databases_mysql';"
      "DELETE FROM substitution_members WHERE category_id = 'seed_roles';"
      "DELETE FROM substitution_categories WHERE id = 'seed_roles';");
  // The surviving rows were just set to time 1.0, so in the checks below created_at > 1.0 picks
  // out what this run inserts: the mysql member, the ten roles members and the roles category.
  populate_seed_categories(conn);

  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_categories"), 8);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members"), 80);
  // The id is still present, so the insert is ignored and the edited confidence 1.0 and hint stay
  // in place of the seed values.
  EXPECT_EQ(rows(conn, "SELECT confidence, context_hint, created_at FROM substitution_members "
                       "WHERE id = 'seed_databases_redis'"),
            (Rows{{"1.0", "[\"x\"]", "1.0"}}));
  // The roles members are left out here because they were deleted as a group; mysql must be the
  // sole other row to come back.
  EXPECT_EQ(rows(conn, "SELECT id FROM substitution_members WHERE created_at > 1.0 AND "
                       "category_id <> 'seed_roles'"),
            Rows{{"seed_databases_mysql"}});
  // Restored members get their hints back too: five of the ten roles members carry one.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members WHERE created_at > 1.0 AND "
                        "category_id = 'seed_roles' AND context_hint IS NOT NULL"),
            5);
  EXPECT_EQ(rows(conn, "SELECT id FROM substitution_categories WHERE created_at > 1.0"),
            Rows{{"seed_roles"}});
}

TEST(SeedCategoriesTest, FailingInsertStopsAndKeepsEarlierRows) {
  Connection conn = schema_database();
  conn.exec(
      "CREATE TRIGGER refuse_redis BEFORE INSERT ON substitution_members "
      "WHEN NEW.token_normalized = 'redis' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // OR IGNORE passes over constraint conflicts but not a RAISE(ABORT) from a trigger, so the
  // insert of redis fails and the trigger's message reaches the caller.
  expect_database_error([&] { populate_seed_categories(conn); }, "refused");
  // The members before redis stay; nothing after it was written.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members"), 5);
  // A category's members are written before the next category's row, so a failure among the
  // databases members leaves that one category. Changing the insertion order in the seed table
  // changes both counts.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_categories"), 1);
}

TEST(SeedCategoriesTest, SeedsFollowTheCategoryThatHoldsTheName) {
  Connection conn = schema_database();
  populate_seed_categories(conn);
  // The seed row of "databases" was lost and the host made a category of
  // that name; the seed row of "roles" was renamed.
  conn.exec(
      "DELETE FROM substitution_members WHERE category_id IN ('seed_databases', 'seed_roles');"
      "DELETE FROM substitution_categories WHERE id = 'seed_databases';"
      "UPDATE substitution_categories SET name = 'jobs' WHERE id = 'seed_roles';"
      "INSERT INTO substitution_categories (id, name, created_at, updated_at, hlc, origin_actor) "
      "VALUES ('mine', 'databases', 1.0, 1.0, x'00', 'me');");
  // Two different obstacles meet this run. The name "databases" now belongs to 'mine', so the
  // members must be attached to that id. The id 'seed_roles' is taken by the row now called
  // "jobs", so the roles category cannot be inserted again.
  populate_seed_categories(conn);  // no foreign-key failure

  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members WHERE category_id = 'mine'"),
            15);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_categories WHERE id = "
                        "'seed_databases'"),
            0);
  // No category holds the name "roles": its members wait for one.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members WHERE category_id = "
                        "'seed_roles'"),
            0);
  // 80 seed members less the ten of roles.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM substitution_members"), 70);
}

TEST(SeedCategoriesTest, OpenSeedsAndReopenKeepsOrRestores) {
  testing::TempDir dir;
  const std::string path = dir.file("seeds.db");
  // Sorting by id puts the same member at the same index in both dumps, even though mysql is
  // inserted anew. The later checks use column 0 for the id, 3 for confidence and 4 for
  // created_at.
  const auto dump = [](VexlorDB& db) {
    ConnectionGuard c = db.writer();
    return rows(*c, "SELECT id, category_id, token_normalized, confidence, created_at FROM "
                    "substitution_members ORDER BY id");
  };
  // Declared outside the block so that the rows outlive the first database object and can be
  // compared after the reopen.
  Rows first;
  {
    auto db = VexlorDB::open(path, 8);
    first = dump(*db);
    EXPECT_EQ(first.size(), 80u);
    EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM substitution_categories"), 8);
    db->write([](Connection& c) {
      c.exec("UPDATE substitution_members SET confidence = 1.0 WHERE id = 'seed_databases_redis';"
             "DELETE FROM substitution_members WHERE id = 'seed_databases_mysql';");
    });
    // The first handle is closed before the same path is opened again, so the second open works
    // from what the file holds.
    db->close();
  }
  auto db = VexlorDB::open(path, 8);
  const Rows second = dump(*db);
  // The loop pairs second[i] with first[i], so a different row count must end the test here.
  ASSERT_EQ(second.size(), 80u);
  for (size_t i = 0; i < second.size(); ++i) {
    SCOPED_TRACE(second[i][0]);
    if (second[i][0] == "seed_databases_mysql") {
      EXPECT_GT(std::stod(second[i][4]), std::stod(first[i][4]));  // restored at this open
    } else if (second[i][0] == "seed_databases_redis") {
      EXPECT_EQ(second[i][3], "1.0");  // a confirmed seed keeps its confidence
    } else {
      // Full equality includes created_at, so a reopen that rewrote an untouched row would show
      // even if its other columns matched.
      EXPECT_EQ(second[i], first[i]);
    }
  }
}

}  // namespace
}  // namespace vexlordb::seed_categories
