/*
 * Checks how a trigger becomes a stored row: its type fixes the expiry, its contents fix a
 * cooldown key, and a waiting row that holds the key keeps an equal trigger from being stored. The
 * fixture's tests store triggers in a database in memory, then move rows on by delivering,
 * acknowledging or expiring them, or by plain SQL, and look at what the next store or read does.
 * Times are passed in as arguments when storing and expiring, so expected values can be exact.
 * Storing comes first in each of these flows, since delivery, expiry and the readers work on rows
 * already in trigger_log. The last test repeats the round trip on an encrypted database file and
 * looks for clear text on disk.
 */
#include "cognition/trigger_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/random.h"
#include "base/test_util.h"
#include "cognition/trigger_delivery.h"
#include "cognition/trigger_test_support.h"
#include "engine/engine_test_support.h"

namespace vexlordb::cognition {
namespace {

using testing::exec;
using testing::make_trigger;
using testing::query_int;
using testing::query_text;

// Type names match byte for byte. A wrong capital or a leading space is not an error: the name
// falls back to the decay review type and its 7 days, which is why "Redundancy" and " redundancy"
// are in the table.
TEST(TriggerKindsTest, ExpiryByExactTypeName) {
  struct Case {
    const char* type;
    double expiry_days;
  };
  const Case cases[] = {
      {"decay_review", 7},         {"consolidation_ready", 3}, {"conflict_escalation", 14},
      {"temporal_drift", 7},       {"redundancy", 7},          {"relationship_insight", 7},
      {"valence_trend", 7},        {"entity_anomaly", 7},      {"pattern_discovered", 7},
      {"potential_conflict", 7},   {"Redundancy", 7},          {" redundancy", 7},
  };
  for (const Case& c : cases) {
    // The function answers in seconds, so the 3 days of "consolidation_ready" must come out as 3 *
    // 86400 = 259200.
    EXPECT_EQ(trigger_expiry_secs(trigger_type_from_str(c.type)), c.expiry_days * 86400)
        << c.type;
  }
  EXPECT_EQ(trigger_type_from_str("conflict_escalation"), TriggerType::kConflictEscalation);
  EXPECT_EQ(trigger_type_from_str("Redundancy"), TriggerType::kDecayReview);
  EXPECT_STREQ(trigger_type_name(TriggerType::kPatternDiscovered), "pattern_discovered");
}

// A key holds only what identifies the subject. Source rids are sorted but repeats stay, so b, a,
// b gives "a,b,b"; counts such as distinct_values and degree are left out, so a changed count does
// not make a new key. The gossip key takes the category's name and not its id.
TEST(TriggerKindsTest, CooldownKeys) {
  Trigger gossip = make_trigger("gossip_expand_category");
  gossip.context = {{"category_name", "databases"}, {"category_id", "c1"}};
  Trigger anomaly = make_trigger("entity_anomaly");
  anomaly.context = {{"entity", "Alice"}, {"rel_type", "works_at"}, {"distinct_values", 3}};
  Trigger hub = make_trigger("relationship_insight");
  hub.context = {{"entity", "Alice"}, {"degree", 5}};
  const std::pair<Trigger, std::string> cases[] = {
      {make_trigger("consolidation_ready"), "consolidation_ready"},
      {make_trigger("redundancy", {"b", "a", "b"}), "redundancy:a,b,b"},
      {make_trigger("potential_conflict", {"r2", "r1"}), "potential_conflict:r1,r2"},
      {gossip, "gossip_databases"},
      {anomaly, "entity_anomaly:[\"Alice\",\"works_at\"]"},
      {hub, "relationship_insight:[\"Alice\"]"},
      {make_trigger("entity_anomaly"), "entity_anomaly"},  // no entity to key on
  };
  // Keys are compared as whole strings because they are stored in trigger_log.cooldown_key:
  // changing the format would stop new triggers from matching rows already stored.
  for (const auto& [trigger, key] : cases) EXPECT_EQ(build_cooldown_key(trigger), key);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// and no keys left over from another.
class TriggerLogTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // An empty result means the trigger was suppressed. Tests that write *persist(...) therefore
  // rely on the key being free at that point.
  std::optional<std::string> persist(const Trigger& t, double now = kNow) {
    return persist_trigger(*db_, t, now);
  }
  // The condition is pasted into the SQL as it is, so count("1") counts every row.
  int64_t count(const std::string& where) {
    return query_int(*db_, "SELECT COUNT(*) FROM trigger_log WHERE " + where);
  }

  static constexpr double kNow = 1'700'000'000.0;
  std::shared_ptr<VexlorDB> db_;
};

// The rids are passed unsorted and with a repeat on purpose, because the list column, the cooldown
// key and the rid table each treat them differently.
TEST_F(TriggerLogTest, PersistWritesTheRowItsRidRowsAndOneFireEntry) {
  Trigger t = make_trigger("redundancy", {"b", "a", "b"}, 0.75);
  t.context = {{"z", 1}, {"a", "x"}};
  const std::string id = *persist(t);

  ConnectionGuard c = db_->writer();
  Statement row = c->prepare(
      "SELECT trigger_type, urgency, status, reason, suggested_action, source_rids, context, "
      "created_at, expires_at, cooldown_key, length(hlc), origin_actor, delivered_at FROM "
      "trigger_log WHERE trigger_id = ?1");
  row.bind(1, id);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "redundancy");
  EXPECT_EQ(row.column_double(1), 0.75);
  EXPECT_EQ(row.column_text(2), "pending");
  EXPECT_EQ(row.column_text(3), "because");
  EXPECT_EQ(row.column_text(4), "look");
  EXPECT_EQ(row.column_text(5), R"(["b","a","b"])");  // the order passed
  EXPECT_EQ(row.column_text(6), R"({"a":"x","z":1})");
  EXPECT_EQ(row.column_double(7), kNow);
  EXPECT_EQ(row.column_double(8), kNow + 7 * 86400);
  EXPECT_EQ(row.column_text(9), "redundancy:a,b,b");
  // Only the length is compared, since the test does not fix the value itself.
  EXPECT_EQ(row.column_int64(10), 16);
  EXPECT_EQ(row.column_text(11), db_->actor_id());
  // Storing a trigger does not deliver it, so the delivery time stays NULL.
  EXPECT_TRUE(row.is_null(12));

  Statement rids =
      c->prepare("SELECT rid FROM trigger_source_rids WHERE trigger_id = ?1 ORDER BY rid");
  rids.bind(1, id);
  std::vector<std::string> got;
  while (rids.step()) got.push_back(rids.column_text(0));
  // Three rids went in and two rows come out: this table holds each rid once per trigger, while
  // the source_rids column keeps the repeat.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  Statement entry =
      c->prepare("SELECT target_rid, payload FROM oplog WHERE op_type = 'trigger_fire'");
  ASSERT_TRUE(entry.step());
  EXPECT_EQ(entry.column_text(0), id);
  // Comparing parsed JSON makes the order of keys irrelevant, but a missing or additional key
  // still fails the test.
  EXPECT_EQ(nlohmann::json::parse(entry.column_text(1)),
            (nlohmann::json{{"context", {{"a", "x"}, {"z", 1}}},
                            {"cooldown_key", "redundancy:a,b,b"},
                            {"expires_at", kNow + 7 * 86400},
                            {"reason", "because"},
                            {"source_rids", {"b", "a", "b"}},
                            {"suggested_action", "look"},
                            {"trigger_id", id},
                            {"trigger_type", "redundancy"},
                            {"urgency", 0.75}}));
  EXPECT_FALSE(entry.step());
}

TEST_F(TriggerLogTest, TriggerWithoutRidsHasAnEmptyListAndNoRidRows) {
  const std::string id = *persist(make_trigger("consolidation_ready"));
  // In SQLite, joining with || gives NULL if any part is NULL, so this one text also shows that
  // all three parts are set. The last part is 3 * 86400, printed with ".0" because the times are
  // reals.
  EXPECT_EQ(query_text(*db_, "SELECT source_rids || cooldown_key || (expires_at - created_at) "
                             "FROM trigger_log"),
            "[]consolidation_ready259200.0");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM trigger_source_rids"), 0);
  EXPECT_FALSE(id.empty());
}

TEST_F(TriggerLogTest, OnlyPendingAndDeliveredRowsHoldTheKey) {
  const Trigger t = make_trigger("redundancy", {"r1", "r2"});
  // Sorting the rids gives both orders the key "redundancy:r1,r2", so the second store competes
  // with the first.
  const Trigger reversed = make_trigger("redundancy", {"r2", "r1"});
  struct Case {
    const char* first_status;
    bool second_stored;
  };
  const Case cases[] = {{"pending", false},     {"delivered", false}, {"acknowledged", true},
                        {"acted", true},        {"dismissed", true},  {"expired", true}};
  for (const Case& c : cases) {
    // Each case needs the key free again, or the unconditional *persist(t) below would read an
    // empty result.
    exec(*db_, "DELETE FROM trigger_log");
    const std::string first = *persist(t);
    exec(*db_, "UPDATE trigger_log SET status = ?1 WHERE trigger_id = ?2", c.first_status, first);
    EXPECT_EQ(persist(reversed, kNow + 10).has_value(), c.second_stored) << c.first_status;
    // However long ago the first was stored.
    if (!c.second_stored) {
      // 30 days is well past the 7-day expiry, yet the key is still held: the row's status
      // decides, not its expires_at. Only expire_triggers turns a due row into an expired one.
      EXPECT_FALSE(persist(reversed, kNow + 30 * 86400)) << c.first_status;
    }
  }
}

// A pair's potential conflict is raised once, whatever became of the
// trigger: the same two texts tell the host nothing new the next time.
TEST_F(TriggerLogTest, APotentialConflictIsRaisedOncePerPair) {
  const Trigger t = make_trigger("potential_conflict", {"r1", "r2"});
  // "acknowledged", "dismissed" and "expired" free the key of a redundancy trigger; for this type
  // they must not.
  for (const char* status : {"pending", "acknowledged", "dismissed", "expired"}) {
    exec(*db_, "DELETE FROM trigger_log");
    const std::string first = *persist(t);
    exec(*db_, "UPDATE trigger_log SET status = ?1 WHERE trigger_id = ?2", status, first);
    EXPECT_FALSE(persist(make_trigger("potential_conflict", {"r2", "r1"}), kNow + 10)) << status;
  }
  // Sharing one memory is not enough: r1,r3 is another pair with another key.
  EXPECT_TRUE(persist(make_trigger("potential_conflict", {"r1", "r3"}), kNow + 10));
}

// A pair the redundancy detector sees at every daily cycle is stored once
// while its trigger waits; once the trigger expires, or the agent
// acknowledges it, the next cycle stores it again.
TEST_F(TriggerLogTest, ADailyCandidateIsStoredOnceWhileItsTriggerWaits) {
  const Trigger t = make_trigger("redundancy", {"r1", "r2"});
  auto daily = [&](double day) {
    // Expiry has to run before storing. On day 7.5 the old row must give up the key first, or that
    // cycle would store nothing.
    expire_triggers(*db_, kNow + day * 86400);
    return filter_and_persist_triggers(*db_, {t}, kNow + day * 86400).size();
  };
  size_t stored = 0;
  // Day 0 stores the trigger and days 1 to 6 fall inside its 7 days, so the sum stays at 1.
  for (int day = 0; day < 7; ++day) stored += daily(day);
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(count("1"), 1);

  EXPECT_EQ(daily(7.5), 1u);  // the first expired (7 days) and freed the key
  EXPECT_EQ(count("status = 'expired'"), 1);
  EXPECT_EQ(daily(8), 0u);

  const std::string waiting =
      query_text(*db_, "SELECT trigger_id FROM trigger_log WHERE status = 'pending'");
  ASSERT_TRUE(deliver_trigger(*db_, waiting));
  EXPECT_EQ(daily(9), 0u);  // delivered: still waiting for the agent
  ASSERT_TRUE(acknowledge_trigger(*db_, waiting));
  // The same day as the call two lines up, so the acknowledgement alone explains the change from 0
  // to 1.
  EXPECT_EQ(daily(9), 1u);
  EXPECT_EQ(count("status = 'pending'"), 1);
}

// Looking for a waiting row and inserting the new one must act as one step; otherwise two threads
// could both find the key free and both store.
TEST_F(TriggerLogTest, ConcurrentStoresOfOneKeyKeepOne) {
  const Trigger t = make_trigger("redundancy", {"r1", "r2"});
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { stored += persist(t).has_value() ? 1 : 0; });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(count("1"), 1);
}

TEST_F(TriggerLogTest, SuppressedTriggersWriteNothing) {
  const Trigger t = make_trigger("decay_review", {"r1"});
  ASSERT_TRUE(persist(t));
  // Counted after the first store, so its own log entry is included and any growth comes from the
  // suppressed call.
  const int64_t ops = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  EXPECT_FALSE(persist(t, kNow + 1));
  EXPECT_EQ(count("1"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), ops);
}

TEST_F(TriggerLogTest, EntitiesAndCategoriesCoolDownOnTheirOwn) {
  std::vector<Trigger> candidates;
  for (const char* entity : {"Alice", "Bob", "Alice"}) {
    Trigger t = make_trigger("entity_anomaly");
    t.context = {{"entity", entity}, {"rel_type", "works_at"}};
    candidates.push_back(t);
  }
  Trigger other_relation = candidates[0];
  other_relation.context["rel_type"] = "lives_in";
  candidates.push_back(other_relation);
  for (const char* category : {"databases", "cloud_providers"}) {
    Trigger t = make_trigger("gossip_expand_category");
    t.context = {{"category_name", category}};
    candidates.push_back(t);
  }
  // Six candidates go in: Alice, Bob, Alice again, Alice with another relation, and two
  // categories. The results keep the input order with the repeat dropped, so stored[2] is the
  // fourth candidate.
  const std::vector<Trigger> stored = filter_and_persist_triggers(*db_, candidates, kNow);
  ASSERT_EQ(stored.size(), 5u);  // the second Alice/works_at waits
  EXPECT_EQ(stored[1].context["entity"], "Bob");
  EXPECT_EQ(stored[2].context["rel_type"], "lives_in");
  EXPECT_EQ(count("cooldown_key = 'gossip_cloud_providers'"), 1);
}

TEST_F(TriggerLogTest, ExpiryIsStrictAndLeavesOtherStatusesAlone) {
  // Different rids give the four triggers different keys, so none suppresses another.
  const std::string due = *persist(make_trigger("a", {"1"}));
  const std::string at_now = *persist(make_trigger("a", {"2"}));
  const std::string open_ended = *persist(make_trigger("a", {"3"}));
  const std::string delivered = *persist(make_trigger("a", {"4"}));
  exec(*db_, "UPDATE trigger_log SET expires_at = 99 WHERE trigger_id IN (?1, ?2)", due,
       delivered);
  exec(*db_, "UPDATE trigger_log SET expires_at = 100 WHERE trigger_id = ?1", at_now);
  exec(*db_, "UPDATE trigger_log SET expires_at = NULL WHERE trigger_id = ?1", open_ended);
  exec(*db_, "UPDATE trigger_log SET status = 'delivered' WHERE trigger_id = ?1", delivered);
  // With now at 100, a pending row due at 99 expires, one due at exactly 100 does not, and a NULL
  // expiry never falls due. The delivered row is also past 99 but keeps its status.
  EXPECT_EQ(expire_triggers(*db_, 100), 1u);
  EXPECT_EQ(count("status = 'expired'"), 1);
  EXPECT_EQ(query_text(*db_, "SELECT trigger_id FROM trigger_log WHERE status = 'expired'"), due);
  EXPECT_EQ(expire_triggers(*db_, 100), 0u);
}

TEST_F(TriggerLogTest, ReadersOrderFilterAndTolerateDamagedJson) {
  const std::string low = *persist(make_trigger("redundancy", {"1"}, 0.2), kNow);
  const std::string high = *persist(make_trigger("decay_review", {"2"}, 0.9), kNow + 1);
  const std::string mid = *persist(make_trigger("redundancy", {"3"}, 0.5), kNow + 2);
  // Two kinds of damage: the context does not parse at all, while source_rids is valid JSON
  // holding a number where a text belongs. Both read back as empty and the trigger is still
  // returned.
  exec(*db_, "UPDATE trigger_log SET context = 'not json', source_rids = '[1]' WHERE "
             "trigger_id = ?1", mid);
  ASSERT_TRUE(deliver_trigger(*db_, low));

  // Pending triggers come most urgent first: 0.9 precedes 0.5 although the latter was stored
  // later.
  std::vector<PersistedTrigger> pending = get_pending_triggers(*db_, 10);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].trigger_id, high);
  EXPECT_EQ(pending[1].trigger_id, mid);
  EXPECT_EQ(pending[1].context, nlohmann::json::object());
  EXPECT_TRUE(pending[1].source_rids.empty());
  EXPECT_EQ(pending[0].source_rids, std::vector<std::string>{"2"});
  EXPECT_EQ(pending[0].expires_at, kNow + 1 + 7 * 86400);
  EXPECT_FALSE(pending[0].delivered_at);
  EXPECT_TRUE(get_pending_triggers(*db_, 0).empty());

  std::vector<PersistedTrigger> history = get_trigger_history(*db_, std::nullopt, 50);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].trigger_id, mid);  // newest first, every status
  EXPECT_EQ(history[2].trigger_id, low);
  EXPECT_EQ(history[2].status, "delivered");
  EXPECT_TRUE(history[2].delivered_at);
  EXPECT_EQ(get_trigger_history(*db_, "redundancy", 1).at(0).trigger_id, mid);
  // The filter compares the stored name exactly. It does not use the fallback to decay review,
  // which would have returned the high row here.
  EXPECT_TRUE(get_trigger_history(*db_, "Redundancy", 50).empty());

  // A value of the wrong storage class is damage: the trigger is left out.
  exec(*db_, "UPDATE trigger_log SET urgency = 'high' WHERE trigger_id = ?1", high);
  for (const PersistedTrigger& t : get_pending_triggers(*db_, 10)) EXPECT_NE(t.trigger_id, high);
  // Newest first, the damaged row lies between the other two. Getting two results for a limit of 2
  // shows that a row left out does not use up the limit.
  EXPECT_EQ(get_trigger_history(*db_, std::nullopt, 2).size(), 2u);
}

TEST_F(TriggerLogTest, OneCandidateOfAKeyPerBatchAndAFailureStoresNothing) {
  const std::vector<Trigger> stored = filter_and_persist_triggers(
      *db_, {make_trigger("x", {"1"}, 0.1), make_trigger("x", {"1"}, 0.9),
             make_trigger("y")},
      kNow);
  ASSERT_EQ(stored.size(), 2u);
  // The first candidate of a key wins, even though the second is more urgent; callers that want
  // the strongest one must put it first.
  EXPECT_EQ(stored[0].urgency, 0.1);
  EXPECT_EQ(stored[1].trigger_type, "y");

  // A reason that is not UTF-8 cannot be logged: that trigger fails the
  // batch, and nothing of the batch is stored.
  Trigger bad = make_trigger("z");
  bad.reason = "\xff";
  // The bad trigger sits in the middle so that "w" comes before the failure: its absence
  // afterwards shows that the whole batch is undone.
  EXPECT_THROW(filter_and_persist_triggers(*db_, {make_trigger("w"), bad, make_trigger("v")},
                                           kNow),
               VexlorDbError);
  EXPECT_EQ(count("trigger_type IN ('w', 'z', 'v')"), 0);
}

TEST(EncryptedTriggerLogTest, ReasonAndContextAreSealedAtRestAndOpenedOnRead) {
  testing::TempDir dir;
  const std::string path = dir.file("sealed.db");
  const std::string secret = "the launch code is swordfish";
  std::string id;
  {
    std::vector<uint8_t> key(32);
    fill_random(key);
    std::shared_ptr<VexlorDB> db = VexlorDB::open_encrypted(path, 8, key);
    Trigger t = make_trigger("decay_review", {"r1"});
    t.reason = "Important memory: " + secret;
    t.context = {{"text", secret}};
    id = *persist_trigger(*db, t, 1000);

    // Read through the same open database, which holds the key, so the sealed fields come back as
    // clear text.
    const PersistedTrigger back = get_trigger_history(*db, std::nullopt, 1).at(0);
    EXPECT_EQ(back.reason, t.reason);
    EXPECT_EQ(back.context, t.context);
    EXPECT_EQ(back.source_rids, std::vector<std::string>{"r1"});
    // The two tables are joined without a condition, which gives a single row because one trigger
    // and one fire entry exist. The log payload carries the reason and context too, so it must be
    // sealed as well.
    const std::string stored = query_text(*db, "SELECT reason || context || payload FROM "
                                               "trigger_log, oplog WHERE op_type = 'trigger_fire'");
    EXPECT_EQ(stored.find("swordfish"), std::string::npos);
    // The write-ahead log is read as well, since new pages can still be there and not in the main
    // file. This has to happen before close, which may fold that log into the database and remove
    // it.
    const std::string files = testing::read_file(path) + testing::read_file(path + "-wal");
    EXPECT_EQ(files.find("swordfish"), std::string::npos);
    db->close();
  }
}

}  // namespace
}  // namespace vexlordb::cognition
