/*
 * Runs the gossip detector against in-memory databases, teaching members through the substitution
 * store and then editing rows with SQL to reach states such as an archived category or an aged log
 * row. The tests cover which categories qualify, how the weekly cooldown follows stored triggers,
 * and how members of an encrypted database are shown.
 */
#include "cognition/trigger_gossip.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "cognition/trigger_test_support.h"
#include "conflicts/substitution_store.h"
#include "engine/engine_test_support.h"

namespace vexlordb::cognition {
namespace {

using conflicts::learn_category_members;
using conflicts::SubmittedMember;
using testing::exec;

// Expects a category_name in every context, since the const lookup does not handle a missing key.
std::vector<std::string> categories_of(const std::vector<Trigger>& triggers) {
  std::vector<std::string> names;
  for (const Trigger& t : triggers) names.push_back(t.context["category_name"]);
  return names;
}

// Gives each test its own fresh database, so members and log rows do not carry over.
class GossipTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  void learn(const char* category, std::vector<SubmittedMember> members,
             const char* source = "user_confirmed") {
    learn_category_members(*db_, category, members, source);
  }

  std::shared_ptr<VexlorDB> db_;
};

// Builds up "pets" until it qualifies, with "databases" and "retired" as contrasts.
TEST_F(GossipTest, CategoriesWithThreeConfirmedMembersOneNotSeeded) {
  EXPECT_TRUE(check_gossip_triggers(*db_).empty());  // the seeds alone do not qualify
  learn("pets", {{"Dog", 0.9}, {"Cat", 0.9}});
  learn("pets", {{"Owl", 0.9}}, "llm_suggested");  // pending: not counted
  // With Cat's source changed and Owl not counted, only Dog is left, so the next check must be
  // empty.
  exec(*db_, "UPDATE substitution_members SET source = 'import' WHERE token_normalized = 'cat'");
  EXPECT_TRUE(check_gossip_triggers(*db_).empty());
  // Dog and these two make exactly three rows, the minimum.
  learn("pets", {{"Bird, Parrot", 0.9}, {"Hen", 0.9}});
  // One user-confirmed member is enough here, because the seeds already supply the count.
  learn("databases", {{"Turso", 0.9}});
  learn("retired", {{"a", 0.9}, {"b", 0.9}, {"c", 0.9}});
  // Three confirmed members would qualify this category, so only its status keeps it out.
  exec(*db_, "UPDATE substitution_categories SET status = 'archived' WHERE name = 'retired'");

  const std::vector<Trigger> found = check_gossip_triggers(*db_);
  // Results come ordered by name, which puts "pets" at index 1 below.
  ASSERT_EQ(categories_of(found), (std::vector<std::string>{"databases", "pets"}));
  const Trigger& pets = found[1];
  EXPECT_EQ(pets.trigger_type, "gossip_expand_category");
  EXPECT_EQ(pets.urgency, 0.3);
  EXPECT_TRUE(pets.source_rids.empty());
  // Three counted members; the display holding ", " counts twice.
  EXPECT_EQ(pets.reason,
            "Category 'pets' has 4 confirmed members and is ready for vocabulary expansion");
  EXPECT_EQ(pets.suggested_action, "Ask LLM to suggest additional members for the 'pets' category");
  EXPECT_EQ(pets.context["confirmed_members"],
            (nlohmann::json{"Dog", "Bird", "Parrot", "Hen"}));
  EXPECT_EQ(found[0].context["confirmed_members"].size(), 16u);  // 15 seeds and Turso
}

// Stores both triggers, then ages one log row to show that the cooldowns are independent.
TEST_F(GossipTest, EachCategoryCoolsDownForAWeekUnderItsStoredKey) {
  learn("pets", {{"Dog", 0.9}, {"Cat", 0.9}, {"Cow", 0.9}});
  learn("databases", {{"Turso", 0.9}});
  // Both are stored: each under its own key, the key the detector probes.
  const std::vector<Trigger> stored =
      filter_and_persist_triggers(*db_, check_gossip_triggers(*db_), now_secs());
  ASSERT_EQ(stored.size(), 2u);
  // An acknowledged row no longer blocks storing in the log, yet the detector's own probe still
  // counts it.
  exec(*db_, "UPDATE trigger_log SET status = 'acknowledged'");  // any status counts
  EXPECT_TRUE(check_gossip_triggers(*db_).empty());
  // Moves the row one second past the seven days; the "databases" row stays recent, so only "pets"
  // returns.
  exec(*db_, "UPDATE trigger_log SET created_at = created_at - 604800 - 1 WHERE cooldown_key = "
             "'gossip_pets'");
  EXPECT_EQ(categories_of(check_gossip_triggers(*db_)), std::vector<std::string>{"pets"});
}

// Comparing with the plain texts proves that the displays were opened before being joined and
// split.
TEST(EncryptedGossipTest, LearnedMembersAreShownOpened) {
  std::vector<uint8_t> key(32);
  fill_random(key);
  std::shared_ptr<VexlorDB> db = VexlorDB::open_encrypted(":memory:", 8, key);
  const std::vector<SubmittedMember> pets = {{"Dog", 0.9}, {"Cat", 0.9}, {"Cow", 0.9}};
  learn_category_members(*db, "pets", pets, "user_confirmed");
  const std::vector<Trigger> found = check_gossip_triggers(*db);
  // Stops the test here on a mismatch, as the next line indexes the first element.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].context["confirmed_members"], (nlohmann::json{"Dog", "Cat", "Cow"}));
}

}  // namespace
}  // namespace vexlordb::cognition
