/*
 * Exercises reclassify_conflict end to end against in-memory databases, with conflict rows
 * inserted straight through SQL. A typical test stores two memories whose texts differ in chosen
 * words, reclassifies their conflict, then compares the returned result with what the store, the
 * conflict row and the operation log now hold. Three ways of learning are covered: confirming
 * members a category already has, adding one new word to a known category, and inventing a
 * category once a pair has been seen twice. The remaining tests cover word matching, priorities,
 * missing data, rollback and an encrypted database.
 */
#include "conflicts/substitution_reclassify.h"

#include <gtest/gtest.h>

#include "conflicts/conflict_store.h"
#include "conflicts/substitution_store.h"
#include "engine/engine_test_support.h"
#include "base/strings.h"
#include "engine/oplog_payload.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::error_text;
using testing::query_int;
using testing::store_memory;

// Gives each test its own plain in-memory database, so row counts start from the seeded state: 80
// members in 8 categories.
class ReclassifyTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // A minor conflict between two new memories with these texts.
  std::string conflict(const std::string& text_a, const std::string& text_b) {
    // Memories and conflicts draw from one counter, so the first call yields m0, m1 and c2, and
    // the next m3, m4 and c5.
    const std::string a = str_cat("m", next_++);
    const std::string b = str_cat("m", next_++);
    store_memory(*db_, {.rid = a, .text = text_a});
    store_memory(*db_, {.rid = b, .text = text_b});
    const std::string id = str_cat("c", next_++);
    // The row is written directly, without running detection, so a test decides exactly which
    // texts clash. It starts as 'resolved' so that a test can tell whether reclassifying touches
    // the status.
    db_->write([&](Connection& c) {
      c.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
          "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
          "(?1, 'minor', 'low', 'resolved', ?2, ?3, 1.0, 'actor', 'why', x'00', 'actor')",
          id, a, b);
    });
    return id;
  }
  // The newest reclassify entry logged for this conflict, or a null JSON value when there is none.
  // Ordering by rowid matters when one conflict is reclassified several times. The payload is
  // passed through open_sealed_payload before it is compared.
  nlohmann::json entry(const std::string& conflict_id) {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT payload FROM oplog WHERE op_type = 'conflict_reclassify' AND target_rid = ?1 "
        "ORDER BY rowid DESC LIMIT 1");
    st.bind(1, conflict_id);
    if (!st.step()) return nullptr;
    nlohmann::json payload = nlohmann::json::parse(st.column_text(0));
    open_sealed_payload(db_->encryption(), payload);
    return payload;
  }
  // Source, status and confidence of one listed member; empty when the category lacks the token,
  // so index the result only for a token known to be there. std::to_string prints six decimals,
  // which is why 0.95 reads "0.950000".
  std::vector<std::string> member_row(const std::string& category, const std::string& token) {
    for (const SubstitutionMember& m : substitution_members(*db_, category)) {
      if (m.token_normalized == token) {
        return {m.source, m.status, std::to_string(m.confidence)};
      }
    }
    return {};
  }

  std::shared_ptr<VexlorDB> db_;
  int next_ = 0;
};

TEST_F(ReclassifyTest, PromotionConfirmsBothMembers) {
  const std::string id = conflict("The service uses PostgreSQL.", "the service uses MySQL");
  const ReclassifyResult result = reclassify_conflict(*db_, id, "preference");
  // The false flags mean that both tokens were members already. The capital in "The" and the full
  // stop after PostgreSQL do not count as differences: only the two product names are learned
  // from.
  EXPECT_EQ(result, (ReclassifyResult{id,
                                      "minor",
                                      "preference",
                                      {{"postgresql", "databases", false},
                                       {"mysql", "databases", false}},
                                      std::nullopt}));
  // Confirmation raises the confidence to 1 but leaves the source at "seed". Redis, named in
  // neither text, keeps its 0.95.
  EXPECT_EQ(member_row("databases", "postgresql"),
            (std::vector<std::string>{"seed", "active", "1.000000"}));
  EXPECT_EQ(member_row("databases", "mysql"),
            (std::vector<std::string>{"seed", "active", "1.000000"}));
  EXPECT_EQ(member_row("databases", "redis")[2], "0.950000");

  // The conflict changes kind and priority only; the entry is logged.
  const std::optional<Conflict> c = get_conflict(*db_, id);
  EXPECT_EQ(c->conflict_type, "preference");
  EXPECT_EQ(c->priority, "high");
  EXPECT_EQ(c->status, "resolved");
  // The whole dump can be compared as text because nlohmann::json keeps object keys sorted, so the
  // order does not depend on how the payload was built.
  EXPECT_EQ(entry(id).dump(),
            R"({"category_created":null,"conflict_id":")" + id +
                R"(","diff_a":["postgresql"],"diff_b":["mysql"],"learned_members":[)"
                R"({"category":"databases","is_new":false,"token":"postgresql"},)"
                R"({"category":"databases","is_new":false,"token":"mysql"}],)"
                R"("new_type":"preference","old_type":"minor"})");
}

TEST_F(ReclassifyTest, PromotionLiftsAPendingSourceToConfirmed) {
  const SubmittedMember guess[] = {{"duckdb", 0.9}};
  learn_category_members(*db_, "databases", guess, "my_tool");  // rank 2, active
  // "custom" ranks 2 like "my_tool", so this member is active too. Its confidence of 0.4 is below
  // the 0.6 that shared_category demands, yet the promotion below must still reach it.
  const SubmittedMember low[] = {{"sqlite3", 0.4}};
  learn_category_members(*db_, "databases", low, "custom");
  // The conflict is already 'minor'. Giving it the same kind again still counts as a confirmation
  // and teaches the store.
  reclassify_conflict(*db_, conflict("stored in duckdb", "stored in sqlite3"), "minor");
  EXPECT_EQ(member_row("databases", "duckdb"),
            (std::vector<std::string>{"my_tool", "active", "1.000000"}));
  EXPECT_EQ(member_row("databases", "sqlite3"),
            (std::vector<std::string>{"custom", "active", "1.000000"}));
}

// One side names a known member, PostgreSQL, and the other side brings unknown words. The unknown
// side must offer a single usable word, or there is no telling which one belongs in the category.
TEST_F(ReclassifyTest, ExtensionNeedsExactlyOneCandidate) {
  struct Case {
    const char* text_b;
    std::vector<LearnedMember> learned;
  };
  const Case cases[] = {
      // One meaningful uncategorised word: it joins the category.
      {"orders live in Quokkadb", {{"quokkadb", "databases", true}}},
      // Two of them: nothing is learned.
      {"orders live in Emudb Wombatdb", {}},
      // Only stop words and short words differ: nothing is learned.
      {"orders live in it, using an ok db", {}},
  };
  // Declared outside the loop so that the check on diff_b further down can read the entry of the
  // last case.
  std::string id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_b);
    id = conflict("orders live in PostgreSQL", c.text_b);
    const ReclassifyResult result = reclassify_conflict(*db_, id, "identity_fact");
    EXPECT_EQ(result.learned_members, c.learned);
    EXPECT_EQ(get_conflict(*db_, id)->priority, "critical");
    EXPECT_EQ(entry(id)["diff_a"], nlohmann::json::array({"postgresql"}));
    EXPECT_FALSE(entry(id)["diff_b"].empty());
  }
  EXPECT_EQ(member_row("databases", "quokkadb"),
            (std::vector<std::string>{"user_confirmed", "active", "1.000000"}));
  // The logged difference keeps every differing word in sorted order, stop words and short words
  // included. The filter applies to what is learned, not to what is logged.
  EXPECT_EQ(entry(id)["diff_b"], nlohmann::json::array({"an", "db", "it", "ok", "using"}));
  // The 80 seeded members plus quokkadb; the other two cases added nothing.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM substitution_members"), 81);
}

// Neither word belongs to a category at first. One sighting is only logged; the second, found by
// counting earlier log entries, creates a provisional category that holds both.
TEST_F(ReclassifyTest, InventionAfterTheSecondSighting) {
  const ReclassifyResult first =
      reclassify_conflict(*db_, conflict("we picked alpha", "we picked beta"), "preference");
  EXPECT_TRUE(first.learned_members.empty());
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM substitution_categories"), 8);
  EXPECT_EQ(count_reclassify_pair_occurrences(*db_, "alpha", "beta"), 1);

  // The surrounding words differ from the first sighting on purpose: only the pair of differing
  // words has to recur.
  const ReclassifyResult second =
      reclassify_conflict(*db_, conflict("alpha it is", "beta it is"), "preference");
  EXPECT_EQ(second.category_created, "learned_alpha_beta");
  EXPECT_EQ(second.learned_members,
            (std::vector<LearnedMember>{{"alpha", "learned_alpha_beta", true},
                                        {"beta", "learned_alpha_beta", true}}));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM substitution_categories WHERE name = "
                            "'learned_alpha_beta' AND status = 'provisional'"),
            1);

  // Third time: both already belong, so they are confirmed.
  const ReclassifyResult third =
      reclassify_conflict(*db_, conflict("choose alpha", "choose beta"), "preference");
  // The category is still provisional here. find_member_category does not filter on a category's
  // status, so its members can be found all the same.
  EXPECT_EQ(third.category_created, std::nullopt);
  EXPECT_EQ(third.learned_members,
            (std::vector<LearnedMember>{{"alpha", "learned_alpha_beta", false},
                                        {"beta", "learned_alpha_beta", false}}));

  // Roles swapped on the second sighting name the category the other way.
  reclassify_conflict(*db_, conflict("gamma wins", "delta wins"), "minor");
  // Counting ignores which side a word was on, so this is the second sighting of the pair. The
  // name takes the first text's word first, hence delta before gamma.
  EXPECT_EQ(reclassify_conflict(*db_, conflict("delta wins", "gamma wins"), "minor")
                .category_created,
            "learned_delta_gamma");
}

// A word counts only when it equals a logged word exactly: "go" is not found inside "google" or
// "golang", and "GOOGLE" does not match "google".
TEST_F(ReclassifyTest, PairCountsMatchWholeWordsOnly) {
  reclassify_conflict(*db_, conflict("uses google", "uses golang"), "minor");
  // Supplies words containing characters that are wildcards in an SQL LIKE pattern. "bxc" must not
  // match "b_c", nor may "b%" match it. "b_c" and "100" stand in the same text and still count as
  // a pair.
  reclassify_conflict(*db_, conflict("a 100% b_c", "a x"), "minor");
  const std::tuple<const char*, const char*, int64_t> cases[] = {
      {"google", "golang", 1}, {"golang", "google", 1}, {"go", "golang", 0},
      {"GOOGLE", "golang", 0}, {"%", "golang", 0},      {"b_c", "100", 1},
      {"bxc", "100", 0},       {"b%", "100", 0},
  };
  for (const auto& [a, b, expected] : cases) {
    EXPECT_EQ(count_reclassify_pair_occurrences(*db_, a, b), expected) << a << " " << b;
  }
}

TEST_F(ReclassifyTest, PriorityFollowsTheNewKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"identity_fact", "critical"}, {"preference", "high"}, {"temporal", "high"},
      {"consolidation", "medium"},   {"minor", "low"},       {"Preference", "low"},
      {"made up", "low"},
  };
  // Identical texts leave no differing words, so nothing is learned and the loop can reuse one
  // conflict, overwriting its kind each time.
  const std::string id = conflict("same words", "same words");
  // Kinds are matched with exact case, so "Preference" falls to "low" like an unknown kind, yet
  // both are stored as given.
  for (const auto& [type, priority] : cases) {
    reclassify_conflict(*db_, id, type);
    EXPECT_EQ(get_conflict(*db_, id)->conflict_type, type);
    EXPECT_EQ(get_conflict(*db_, id)->priority, priority) << type;
  }
}

TEST_F(ReclassifyTest, MissingMemoriesAndConflicts) {
  // Memories x and y are never stored. The conflict must still be reclassified, with both
  // differences logged as empty arrays.
  db_->write([&](Connection& c) {
    c.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('gone', "
        "'temporal', 'high', 'open', 'x', 'y', 1.0, 'a', 'why', x'00', 'a')");
  });
  const ReclassifyResult result = reclassify_conflict(*db_, "gone", "minor");
  EXPECT_EQ(result.old_type, "temporal");
  EXPECT_TRUE(result.learned_members.empty());
  EXPECT_EQ(entry("gone")["diff_a"], nlohmann::json::array());
  EXPECT_EQ(entry("gone")["diff_b"], nlohmann::json::array());
  EXPECT_EQ(get_conflict(*db_, "gone")->priority, "low");

  // Counted after the successful call, so the final comparison shows that neither refused call,
  // unknown id or empty kind, logged an entry.
  const int64_t entries = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  EXPECT_EQ(error_text([&] { reclassify_conflict(*db_, "nope", "minor"); }),
            "conflict not found: nope");
  EXPECT_NE(error_text([&] { reclassify_conflict(*db_, "gone", ""); }).find("invalid input"),
            std::string::npos);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), entries);
}

TEST_F(ReclassifyTest, AFailureLeavesNothingBehind) {
  const std::string id = conflict("orders live in PostgreSQL", "orders live in Quokkadb");
  // The trigger makes the change of conflict_type fail. RAISE(ABORT) undoes only the failing
  // statement, so other writes of the same call vanish only if the whole transaction rolls back.
  db_->write([&](Connection& c) {
    c.exec(
        "CREATE TRIGGER refuse_reclassify BEFORE UPDATE OF conflict_type ON conflicts BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END;");
  });
  const int64_t entries = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  EXPECT_NE(error_text([&] { reclassify_conflict(*db_, id, "preference"); }).find("refused"),
            std::string::npos);
  // Without the rollback quokkadb would be the 81st member.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM substitution_members"), 80);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), entries);
  EXPECT_EQ(get_conflict(*db_, id)->conflict_type, "minor");
}

// On an encrypted database the memories' words reach neither the category
// tables nor the log in the clear, and learning works the same.
TEST(ReclassifyEncryptedTest, LearnedWordsStaySealed) {
  auto db = VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 5));
  int n = 0;
  // The fixture opens a plain database, so this test needs its own helper with the same numbering
  // scheme.
  const auto conflict = [&](const std::string& text_a, const std::string& text_b) {
    const std::string a = str_cat("m", n++), b = str_cat("m", n++);
    store_memory(*db, {.rid = a, .text = text_a});
    store_memory(*db, {.rid = b, .text = text_b});
    const std::string id = str_cat("c", n++);
    db->write([&](Connection& c) {
      c.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
          "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
          "(?1, 'minor', 'low', 'open', ?2, ?3, 1.0, 'a', 'why', x'00', 'a')",
          id, a, b);
    });
    return id;
  };

  const ReclassifyResult extended =
      reclassify_conflict(*db, conflict("orders in PostgreSQL", "orders in Quokkadb"), "minor");
  EXPECT_EQ(extended.learned_members,
            (std::vector<LearnedMember>{{"quokkadb", "databases", true}}));
  reclassify_conflict(*db, conflict("team zebrafish", "team axolotl"), "minor");
  const ReclassifyResult invented =
      reclassify_conflict(*db, conflict("zebrafish lab", "axolotl lab"), "minor");
  // Asserted rather than expected, because the following lines dereference the optional.
  ASSERT_TRUE(invented.category_created);
  EXPECT_TRUE(invented.category_created->starts_with("learned_"));
  // The name column is searched in the clear below, so the name of an invented category must not
  // spell out its words.
  EXPECT_EQ(invented.category_created->find("zebrafish"), std::string::npos);
  EXPECT_EQ(invented.learned_members.size(), 2u);
  EXPECT_EQ(count_reclassify_pair_occurrences(*db, "zebrafish", "axolotl"), 2);

  // "orders" is a word both texts share and is never learned. It checks that ordinary memory text
  // stays out of the log as well.
  for (const char* word : {"quokkadb", "zebrafish", "axolotl", "orders"}) {
    SCOPED_TRACE(word);
    const std::string w = word;
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM substitution_members WHERE instr(lower("
                             "token_normalized || token_display), '" + w + "') > 0"),
              0);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM substitution_categories WHERE instr(name, '" +
                                 w + "') > 0"),
              0);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE instr(lower(payload), '" + w +
                                 "') > 0"),
              0);
  }
  // Listed and found in plain form; a third sighting confirms by promotion.
  EXPECT_EQ(find_member_category(*db, "quokkadb"), (CategoryRef{"seed_databases", "databases"}));
  const std::vector<SubstitutionMember> learned =
      substitution_members(*db, *invented.category_created);
  ASSERT_EQ(learned.size(), 2u);
  // Members of equal confidence are listed by their stored keyed token, so either word may come
  // first. This picks whichever is not "axolotl".
  EXPECT_EQ(learned[0].token_normalized == "axolotl" ? learned[1].token_normalized
                                                     : learned[0].token_normalized,
            "zebrafish");
  const ReclassifyResult third =
      reclassify_conflict(*db, conflict("zebrafish tank", "axolotl tank"), "minor");
  EXPECT_EQ(third.learned_members,
            (std::vector<LearnedMember>{{"zebrafish", *invented.category_created, false},
                                        {"axolotl", *invented.category_created, false}}));
}

}  // namespace
}  // namespace vexlordb::conflicts
