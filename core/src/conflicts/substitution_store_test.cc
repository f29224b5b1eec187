/*
 * Exercises the substitution-category store on in-memory databases, comparing what calls return
 * with the rows and oplog entries they leave. The fixture opens an unencrypted database for each
 * test, already filled with seed categories, and its helpers read back members, counts and the
 * newest payload of an operation. The tests learn, look up, pair and reset members, and expect a
 * refused submission to add neither rows nor log entries. The last test repeats the main path on
 * an encrypted database, where learned words are stored in keyed form but are still looked up by
 * the plain word.
 */
#include "conflicts/substitution_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "conflicts/substitution_token_form.h"
#include "engine/engine_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::error_text;
using testing::query_int;
using Rows = std::vector<std::vector<std::string>>;

// Reads through the writer connection and returns every cell as text, so expectations can be
// nested string lists. SQL NULL becomes the word NULL, which a cell holding that very text would
// also give.
Rows rows(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(sql);
  Rows out;
  while (st.step()) {
    std::vector<std::string> row;
    for (int i = 0; i < st.column_count(); ++i) {
      row.push_back(st.is_null(i) ? "NULL" : st.column_text(i));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Runs `fn` and returns the kind of the VexlorDbError it throws. Other exception types are not
// caught here and reach the test framework.
ErrorKind error_kind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const VexlorDbError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "expected an error";
  // Only completes the return type: ADD_FAILURE has already failed the test, even if the caller
  // happens to expect Database.
  return ErrorKind::Database;
}

class SubstitutionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  int64_t ops(const std::string& type) {
    return query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = '" + type + "'");
  }
  nlohmann::json last_payload(const std::string& type) {
    // The highest rowid is taken as the newest entry. Without an entry the result is a null JSON
    // value, so the caller's comparison fails and nothing is parsed.
    const Rows r = rows(*db_, "SELECT payload FROM oplog WHERE op_type = '" + type +
                                  "' ORDER BY rowid DESC LIMIT 1");
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(r[0][0]);
  }
  std::optional<SubstitutionMember> member(const std::string& category,
                                           const std::string& token) {
    for (SubstitutionMember& m : substitution_members(*db_, category)) {
      if (m.token_normalized == token) return m;
    }
    return std::nullopt;
  }
  // -1 marks a category that is not listed, which keeps it apart from a listed one with no counted
  // members (0).
  int64_t member_count(const std::string& category) {
    for (const SubstitutionCategory& c : substitution_categories(*db_)) {
      if (c.name == category) return c.member_count;
    }
    return -1;
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(SubstitutionStoreTest, FreshDatabaseListsSeedCategoriesByName) {
  // The last column counts active members. The eight counts add up to 80 (8+15+6+12+8+6+15+10),
  // the total that RefusedSubmissionsWriteNothing expects in the member table.
  const std::vector<SubstitutionCategory> expected = {
      {"seed_cloud_providers", "cloud_providers", "exclusive", "active", 8},
      {"seed_databases", "databases", "exclusive", "active", 15},
      {"seed_editors_tools", "editors_tools", "exclusive", "active", 6},
      {"seed_frameworks", "frameworks", "exclusive", "active", 12},
      {"seed_infrastructure", "infrastructure", "exclusive", "active", 8},
      {"seed_llm_providers", "llm_providers", "exclusive", "active", 6},
      {"seed_programming_languages", "programming_languages", "exclusive", "active", 15},
      {"seed_roles", "roles", "exclusive", "active", 10},
  };
  EXPECT_EQ(substitution_categories(*db_), expected);

  const std::vector<SubstitutionMember> tools = substitution_members(*db_, "editors_tools");
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools.front(), (SubstitutionMember{"seed_editors_tools_cursor", "editors_tools",
                                               "cursor", "Cursor", 0.95, "seed", "active"}));
  // An unknown name lists as empty here, whereas reset_category_to_seed throws for one.
  EXPECT_TRUE(substitution_members(*db_, "no such category").empty());
}

TEST_F(SubstitutionStoreTest, LearningMovesMembersOnlyUpInRank) {
  const SubmittedMember svelte_kit[] = {{"SvelteKit", 0.7}};
  EXPECT_EQ(learn_category_members(*db_, "frameworks", svelte_kit), 1u);
  const SubstitutionMember pending = *member("frameworks", "sveltekit");
  EXPECT_EQ(pending.token_display, "SvelteKit");
  EXPECT_EQ(pending.source, "llm_suggested");
  EXPECT_EQ(pending.status, "pending");
  EXPECT_EQ(pending.confidence, 0.7);
  // A pending member is listed but has no effect yet: the count stays at 12 and the token lookup
  // finds no category.
  EXPECT_EQ(member_count("frameworks"), 12);
  EXPECT_FALSE(find_member_category(*db_, "sveltekit"));

  // Equal rank: nothing changes.
  const SubmittedMember again[] = {{"SVELTEKIT", 0.2}};
  EXPECT_EQ(learn_category_members(*db_, "frameworks", again), 0u);
  EXPECT_EQ(*member("frameworks", "sveltekit"), pending);

  // Higher rank: the row is rewritten in place and becomes active.
  EXPECT_EQ(learn_category_members(*db_, "frameworks", again, kSourceUserConfirmed), 0u);
  const SubstitutionMember confirmed = *member("frameworks", "sveltekit");
  EXPECT_EQ(confirmed, (SubstitutionMember{pending.id, "frameworks", "sveltekit", "SVELTEKIT",
                                           0.2, "user_confirmed", "active"}));
  EXPECT_EQ(member_count("frameworks"), 13);
  EXPECT_EQ(find_member_category(*db_, "sveltekit"),
            (CategoryRef{"seed_frameworks", "frameworks"}));

  // A caller-chosen source ranks with user_confirmed: no overwrite.
  const SubmittedMember lower[] = {{"sveltekit", 0.9}};
  EXPECT_EQ(learn_category_members(*db_, "frameworks", lower, "my_tool"), 0u);
  EXPECT_EQ(*member("frameworks", "sveltekit"), confirmed);

  // A seed member never changes, whatever the source.
  const SubstitutionMember mysql = *member("databases", "mysql");
  const SubmittedMember seed_token[] = {{"MYSQL", 0.1}};
  for (std::string_view source : {"llm_suggested", "user_confirmed", "anything"}) {
    EXPECT_EQ(learn_category_members(*db_, "databases", seed_token, source), 0u);
  }
  EXPECT_EQ(*member("databases", "mysql"), mysql);
  EXPECT_EQ(member_count("databases"), 15);

  // The newest entry comes from the loop's last round, with source "anything": a call that adds
  // nothing is logged too. nlohmann::json keeps object keys sorted, so the dumped text has a fixed
  // order.
  const nlohmann::json logged = last_payload("member_add");
  EXPECT_EQ(logged.dump(),
            R"({"category_id":"seed_databases","category_name":"databases","members_added":0,)"
            R"("source":"anything","total_submitted":1})");
  EXPECT_EQ(ops("category_create"), 0);
}

TEST_F(SubstitutionStoreTest, LearningIntoANewCategory) {
  // An empty submission still creates the category and logs both operations, with zero members
  // added and submitted.
  EXPECT_EQ(learn_category_members(*db_, "queues", {}), 0u);
  const Rows category = rows(*db_, "SELECT id, status, conflict_mode, origin_actor FROM "
                                   "substitution_categories WHERE name = 'queues'");
  ASSERT_EQ(category.size(), 1u);
  EXPECT_EQ(category[0][1], "active");
  EXPECT_EQ(category[0][2], "exclusive");
  EXPECT_EQ(category[0][3], db_->actor_id());
  EXPECT_EQ(last_payload("category_create"),
            (nlohmann::json{{"category_id", category[0][0]},
                            {"name", "queues"},
                            {"source", "llm_suggested"}}));
  EXPECT_EQ(last_payload("member_add")["members_added"], 0);
  EXPECT_EQ(last_payload("member_add")["total_submitted"], 0);

  // Learning again keeps the category as it is and logs no second creation.
  const SubmittedMember kafka[] = {{"Kafka", 1.0}, {"RabbitMQ", 0.0}};
  // 1.0 and 0.0 are the ends of the accepted confidence range; the refused cases in the next test
  // use 1.5 and -0.1.
  EXPECT_EQ(learn_category_members(*db_, "queues", kafka, kSourceUserConfirmed), 2u);
  EXPECT_EQ(ops("category_create"), 1);
  EXPECT_EQ(member_count("queues"), 2);
  // One distinct hlc over two rows shows that a single call stamps its members alike.
  EXPECT_EQ(rows(*db_, "SELECT COUNT(DISTINCT m.hlc), COUNT(*) FROM substitution_members m JOIN "
                       "substitution_categories c ON c.id = m.category_id WHERE c.name = 'queues'"),
            (Rows{{"1", "2"}}));
}

TEST_F(SubstitutionStoreTest, RefusedSubmissionsWriteNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    std::string category;
    std::vector<SubmittedMember> members;
    std::string source;
    ErrorKind kind;
  };
  // Two cases put a valid kafka before the bad member, so a writer that inserted as it went,
  // without rolling back, would leave a row or a new category behind.
  const Case cases[] = {
      {"seed source", "queues", {{"kafka", 0.9}}, "seed", ErrorKind::InvalidInput},
      {"seed source on a seed category", "databases", {{"mysql", 0.9}}, "seed",
       ErrorKind::InvalidInput},
      {"confidence above 1", "queues", {{"kafka", 0.9}, {"sqs", 1.5}}, "user_confirmed",
       ErrorKind::InvalidInput},
      {"negative confidence", "queues", {{"kafka", -0.1}}, "user_confirmed",
       ErrorKind::InvalidInput},
      {"NaN confidence", "queues", {{"kafka", nan}}, "user_confirmed", ErrorKind::InvalidInput},
      {"empty token", "queues", {{"kafka", 0.9}, {" ", 0.9}}, "user_confirmed",
       ErrorKind::InvalidInput},
      {"ill-formed token", "queues", {{"k\xFF", 0.9}}, "user_confirmed", ErrorKind::InvalidInput},
      {"empty name", "", {{"kafka", 0.9}}, "user_confirmed", ErrorKind::InvalidInput},
  };
  // Taken before the loop, because the check is that the log does not grow, whatever opening the
  // database has already logged.
  const int64_t entries = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_kind([&] { learn_category_members(*db_, c.category, c.members, c.source); }),
              c.kind);
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM substitution_members"), 80);
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM substitution_categories"), 8);
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), entries);
  }

  // The internal writer refuses the seed source too, and a category id that
  // does not exist fails on the foreign key.
  const RowStamp stamp = new_row_stamp(*db_);
  // error_kind catches both errors inside the callback, so write() sees it return normally. The
  // second call uses an allowed source, which leaves the unknown id as the cause.
  db_->write([&](Connection& conn) {
    EXPECT_EQ(error_kind([&] {
                add_member_to_category(conn, MemberTokenForm::plain(),
                                       {"seed_databases", "duckdb", "DuckDB", 0.95, "seed"}, stamp);
              }),
              ErrorKind::InvalidInput);
    EXPECT_EQ(error_kind([&] {
                add_member_to_category(conn, MemberTokenForm::plain(),
                                       {"nope", "duckdb", "DuckDB", 0.9, "user_confirmed"}, stamp);
              }),
              ErrorKind::Database);
  });
}

TEST_F(SubstitutionStoreTest, EnsureCategoryKeepsAnExistingOne) {
  const RowStamp stamp = new_row_stamp(*db_);
  db_->write([&](Connection& conn) {
    const EnsuredCategory made =
        ensure_substitution_category(conn, "learned_x_y", kCategoryProvisional, stamp);
    EXPECT_TRUE(made.created);
    // The status argument matters only on creation: asking for active here leaves the row
    // provisional, and asking for provisional below leaves the seed category roles active.
    const EnsuredCategory again =
        ensure_substitution_category(conn, "learned_x_y", kCategoryActive, stamp);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.id, made.id);
    const EnsuredCategory seed = ensure_substitution_category(conn, "roles", "provisional", stamp);
    EXPECT_EQ(seed.id, "seed_roles");
    EXPECT_FALSE(seed.created);
  });
  EXPECT_EQ(rows(*db_, "SELECT status FROM substitution_categories WHERE name IN "
                       "('learned_x_y', 'roles') ORDER BY name"),
            (Rows{{"provisional"}, {"active"}}));
}

TEST_F(SubstitutionStoreTest, LookupsFollowStatusAndConfidence) {
  // "swift" is a seed language; put it in a second, host-made category.
  const SubmittedMember birds[] = {{"swift", 0.9}, {"robin", 0.5}, {"finch", 0.9}};
  learn_category_members(*db_, "birds", birds, kSourceUserConfirmed);
  const std::optional<CategoryRef> swift = find_member_category(*db_, "swift");
  ASSERT_TRUE(swift);
  // The word now belongs to two active categories and either is accepted, so the test does not fix
  // which one the lookup prefers.
  EXPECT_TRUE(swift->name == "birds" || swift->name == "programming_languages") << swift->name;
  EXPECT_FALSE(find_member_category(*db_, "Swift"));  // no normalisation here

  // From here the test holds the writer connection itself and uses the overloads that take a
  // connection and a token form.
  ConnectionGuard conn = db_->writer();
  const MemberTokenForm form = MemberTokenForm::plain();
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // Pairing needs both tokens in one category: swift meets finch in birds and rust in
  // programming_languages. Robin is in birds too, but its 0.5 is too low where 0.9 is enough.
  EXPECT_EQ(shared_category(*conn, form, "swift", "finch"), Pair({"birds", "exclusive"}));
  EXPECT_EQ(shared_category(*conn, form, "swift", "rust"),
            Pair({"programming_languages", "exclusive"}));
  EXPECT_EQ(shared_category(*conn, form, "swift", "robin"), std::nullopt);  // confidence 0.5
  EXPECT_EQ(shared_category(*conn, form, "mysql", "rust"), std::nullopt);
  // A provisional category is found by token but never pairs.
  conn->exec("UPDATE substitution_categories SET status = 'provisional' WHERE name = 'birds'");
  EXPECT_EQ(shared_category(*conn, form, "swift", "finch"), std::nullopt);
  EXPECT_TRUE(find_member_category(*conn, form, "finch"));
}

TEST_F(SubstitutionStoreTest, ResetKeepsOnlySeedMembers) {
  const SubmittedMember extra[] = {{"DuckDB", 0.9}, {"TiDB", 0.9}};
  learn_category_members(*db_, "databases", extra, kSourceUserConfirmed);
  // No members are passed, so this adds nothing, and the 3 removed below are the two confirmed
  // members and the pending one.
  learn_category_members(*db_, "databases", std::span(extra).first(0));
  const SubmittedMember pending[] = {{"Vitess", 0.3}};
  learn_category_members(*db_, "databases", pending);
  EXPECT_EQ(reset_category_to_seed(*db_, "databases"), 3u);
  EXPECT_EQ(substitution_members(*db_, "databases").size(), 15u);
  EXPECT_EQ(last_payload("category_reset").dump(),
            R"({"category_id":"seed_databases","category_name":"databases","members_removed":3})");

  // A reset with nothing to remove returns 0 yet is logged, hence two entries.
  EXPECT_EQ(reset_category_to_seed(*db_, "roles"), 0u);
  EXPECT_EQ(ops("category_reset"), 2);

  const int64_t entries = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  // An unknown category is an error, and it leaves the log at its former length.
  EXPECT_EQ(error_text([&] { reset_category_to_seed(*db_, "nothing"); }),
            "category not found: nothing");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), entries);
}

// On an encrypted database a learned word appears nowhere in the clear, and
// every lookup still finds it.
TEST(SubstitutionStoreEncryptedTest, LearnedMembersAreKeyed) {
  auto db = VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 7));
  const SubmittedMember members[] = {{"Quokka", 0.9}, {"Wombat", 0.8}, {"MySQL", 0.9}};
  // Three are submitted, but MySQL matches a seed member, so two rows are new.
  EXPECT_EQ(learn_category_members(*db, "databases", members, kSourceUserConfirmed), 2u);

  // lower() lets one search word match both the display form Quokka and the normalised quokka.
  // Each table is searched in the text where the word could turn up.
  for (const std::string table : {"substitution_members", "oplog", "meta"}) {
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM " + table + " t WHERE instr(lower(" +
                                 (table == "substitution_members"
                                      ? std::string("t.token_normalized || t.token_display")
                                      : table == "oplog" ? std::string("t.payload")
                                                         : std::string("t.value")) +
                                 "), 'quokka') > 0"),
              0)
        << table;
  }
  // The seed member was addressed as it stands: no keyed duplicate.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM substitution_members WHERE category_id = "
                           "'seed_databases'"),
            17);
  // Only Quokka and Wombat carry the prefix. A keyed copy of MySQL would raise the counts from 17
  // and 2 to 18 and 3.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM substitution_members WHERE token_normalized "
                           "LIKE 'k1:%'"),
            2);

  const std::vector<SubstitutionMember> listed = substitution_members(*db, "databases");
  const auto quokka = std::find_if(listed.begin(), listed.end(), [](const auto& m) {
    return m.token_normalized == "quokka";
  });
  ASSERT_NE(quokka, listed.end());
  EXPECT_EQ(quokka->token_display, "Quokka");
  EXPECT_EQ(find_member_category(*db, "quokka"), (CategoryRef{"seed_databases", "databases"}));
  EXPECT_EQ(find_member_category(*db, "mysql"), (CategoryRef{"seed_databases", "databases"}));
  {
    // The guard is confined to this block, so it is gone before the calls below that go through
    // `db`.
    ConnectionGuard conn = db->writer();
    const MemberTokenForm form = MemberTokenForm::for_lookup(*db, *conn);
    EXPECT_TRUE(form.keyed());
    // A keyed row and a plain seed row must pair just as two keyed rows do.
    EXPECT_TRUE(shared_category(*conn, form, "quokka", "mysql"));
    EXPECT_TRUE(shared_category(*conn, form, "wombat", "quokka"));
  }

  // Learning the same word again meets the keyed row (same form every time).
  const SubmittedMember again[] = {{"QUOKKA", 0.5}};
  // QUOKKA is normalised to quokka before hashing, so it gives the same HMAC and finds the row;
  // the rank is equal, and nothing is inserted.
  EXPECT_EQ(learn_category_members(*db, "databases", again, kSourceUserConfirmed), 0u);
  EXPECT_EQ(reset_category_to_seed(*db, "databases"), 2u);
  EXPECT_FALSE(find_member_category(*db, "quokka"));
}

}  // namespace
}  // namespace vexlordb::conflicts
