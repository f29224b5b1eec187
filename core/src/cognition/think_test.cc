/*
 * Tests the think cycle on real databases, and calls the three builders of its own triggers
 * directly. A test plants its rows through SQL or the record helpers, runs the cycle or one
 * builder, then checks the returned value and, for whole cycles, often what reached trigger_log,
 * oplog, meta or memories. Failure paths are provoked by dropping a table the cycle reads. The
 * databases are opened with 8 dimensions, so the embeddings written here have eight components.
 * Sessions are placed relative to the wall clock, because think() takes its own time.
 */
#include "cognition/think.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encryption.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "base/time.h"
#include "claims/post_record.h"
#include "cognition/patterns.h"
#include "cognition/trigger_test_support.h"
#include "conflicts/memory_scan.h"
#include "engine/engine.h"
#include "memories/record.h"
#include "recall/learning_run.h"

namespace vexlordb::cognition {
namespace {

using testing::exec;
using testing::kDaySecs;

constexpr double kHour = 3600.0;

// An ended session, `gap_secs` before `now`.
void end_session(VexlorDB& db, double now, double gap_secs, int64_t memory_count,
                 const std::optional<std::string>& summary, const std::string& topics,
                 const std::string& id = "s1") {
  // The summary goes in sealed with the database's own encryption, because the trigger opens it as
  // a sealed field; a missing one is stored as NULL. The session starts one hour before it ends,
  // so only gap_secs decides how long ago it ended.
  exec(db,
       "INSERT INTO sessions (session_id, namespace, client_id, status, started_at, ended_at, "
       "summary, memory_count, topics) VALUES (?1, 'default', 'cli', 'ended', ?2, ?3, ?4, ?5, ?6)",
       id, now - gap_secs - kHour, now - gap_secs,
       summary ? std::optional<std::string>(encrypt_text(db.encryption(), *summary))
               : std::nullopt,
       memory_count, topics);
}

// The value arrives as text, so the query must return a number in its first column; std::stoll
// throws on anything else.
int64_t count(VexlorDB& db, const std::string& sql) {
  return std::stoll(testing::query_text(db, sql));
}

// An empty store still leaves a trace: the time in meta and one log entry. The personality refresh
// counts as done even with no memories. The payload is compared as exact text, so a renamed, added
// or reordered key fails here.
TEST(Think, EmptyDatabaseRecordsTheCycleAndNothingElse) {
  auto db = VexlorDB::open(":memory:", 8);
  const double before = now_secs();
  const ThinkResult r = think(*db, ThinkConfig{});
  EXPECT_TRUE(r.triggers.empty());
  EXPECT_EQ(r.consolidation_count, 0u);
  EXPECT_EQ(r.conflicts_found, 0u);
  EXPECT_EQ(r.patterns_new + r.patterns_updated + r.expired_triggers, 0u);
  EXPECT_TRUE(r.personality_updated);

  // meta holds the time as text. It must keep enough digits to parse back to no less than
  // `before`, or the lower bound below fails.
  const double at = std::stod(testing::query_text(
      *db, "SELECT value FROM meta WHERE key = 'last_think_at'"));
  EXPECT_GE(at, before);
  EXPECT_LE(at, now_secs());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'"), 1);
  EXPECT_EQ(testing::query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'think'"),
            "{\"conflicts_found\":0,\"consolidation_count\":0,\"new_patterns\":0,"
            "\"triggers_count\":0}");
}

// No worker runs here, so the entity extraction of what is recorded waits:
// the cycle extracts it first and sees the contradiction recorded just
// before it about the subject both texts name.
TEST(Think, SeesAContradictionRecordedJustBefore) {
  auto db = VexlorDB::open(":memory:", 8);
  // The tilts keep the two vectors almost parallel: (1, 0) against (1, 0.1) has a cosine of 1 /
  // sqrt(1.01), about 0.995. The pair is thus close enough to look like a repetition, and only the
  // texts tell that it is a contradiction.
  for (const auto& [text, tilt] : {std::pair("Marco is playing a guitar", 0.0f),
                                   std::pair("Marco is not playing a guitar", 0.1f)}) {
    memories::RecordInput in;
    in.text = text;
    in.embedding = {1.0f, tilt, 0, 0, 0, 0, 0, 0};
    memories::record(*db, in);
  }
  // Two waiting operations prove that nothing extracted the entities before the cycle; otherwise
  // the test would pass without exercising its first step.
  ASSERT_EQ(db->pending_ops(), 2u);
  const ThinkResult r = think(*db, ThinkConfig{});
  EXPECT_EQ(db->pending_ops(), 0u);
  size_t seen = 0;
  // No returned trigger may call the pair redundant. A conflict counts only when its shared
  // entities are exactly Marco, and value() supplies null where the key is absent, so other
  // triggers do not throw. The final count of one also rules out the same pair being raised twice.
  for (const Trigger& t : r.triggers) {
    EXPECT_NE(t.trigger_type, "redundancy");
    if (t.trigger_type == "potential_conflict" &&
        t.context.value("shared_entities", nlohmann::json()) == nlohmann::json({"Marco"})) {
      ++seen;
    }
  }
  EXPECT_EQ(seen, 1u);
}

// An explicit conflict scan, like the cycle, extracts what was recorded
// before it first (no worker runs here): two contradicting facts recorded
// one after the other are one conflict at once, and a longer backlog than
// the bound leaves the newest waiting.
TEST(Think, AnExplicitScanSeesTheContradictionRecordedJustBefore) {
  auto db = VexlorDB::open(":memory:", 8);
  // Returns the new memory's id, which the conflict is matched against below.
  const auto record = [&](const std::string& text, float tilt) {
    memories::RecordInput in;
    in.text = text;
    in.embedding = {1.0f, tilt, 0, 0, 0, 0, 0, 0};
    return memories::record(*db, in);
  };
  const std::string paris = record("I live in Paris.", 0.0f);
  const std::string rome = record("I live in Rome.", 0.1f);
  ASSERT_EQ(db->pending_ops(), 2u);
  const std::vector<conflicts::Conflict> found = conflicts::scan_conflicts(*db);
  EXPECT_EQ(db->pending_ops(), 0u);
  ASSERT_EQ(found.size(), 1u);
  // The memory recorded second is expected as memory_a and the earlier one as memory_b, so the
  // order of the two fields is part of what is checked.
  EXPECT_EQ(found[0].memory_a, rome);
  EXPECT_EQ(found[0].memory_b, paris);

  // The scan above emptied the backlog, and `<=` records one memory more than the bound. With a
  // bound of 256 that makes 257 waiting, of which one call extracts 256 and leaves 1.
  for (int64_t i = 0; i <= claims::kMaxCaughtUp; ++i) {
    record(str_cat("Note ", i, " about nothing in particular"), 0.5f);
  }
  EXPECT_EQ(claims::catch_up_extraction(*db), static_cast<size_t>(claims::kMaxCaughtUp));
  EXPECT_EQ(db->pending_ops(), 1u);
}

// Walks the gap across its limits. Exactly 4 hours gives nothing and one second more gives urgency
// 0.3, which still holds at 24 hours; 30 and 72 hours give 0.5, and one second past 72 gives 0.7.
// The text shows whole hours, so 14401 seconds reads as 4h. The shorter wording names at most
// three topics and skips topics that are not a JSON array; the longer one quotes the summary
// instead.
TEST(Think, SessionAwarenessAtEachGapBoundary) {
  struct Case {
    double gap_secs;
    int64_t memories;
    std::optional<std::string> summary;
    std::string topics;
    std::optional<std::string> reason;  // none: no trigger
    double urgency = 0;
  };
  const std::vector<Case> cases = {
      {4 * kHour, 3, std::nullopt, "[]", std::nullopt},
      {4 * kHour + 1, 3, std::nullopt, "[]",
       "Welcome back (4h gap). Last session: 3 memories.", 0.3},
      {5 * kHour, 3, "notes", "[\"a\",\"b\",\"c\",\"d\"]",
       "Welcome back (5h gap). Last session: 3 memories about a, b, c.", 0.3},
      {5 * kHour, 3, std::nullopt, "{\"a\":1}",
       "Welcome back (5h gap). Last session: 3 memories.", 0.3},
      {24 * kHour, 2, std::nullopt, "[\"x\"]",
       "Welcome back (24h gap). Last session: 2 memories about x.", 0.3},
      {30 * kHour, 12, std::nullopt, "[\"x\"]",
       "It's been 30 hours since your last session. Last time: 12 memories stored.", 0.5},
      {30 * kHour, 12, "", "[]",
       "It's been 30 hours since your last session. Last time: 12 memories stored \u2014 .", 0.5},
      {72 * kHour, 1, "shipped v2", "[]",
       "It's been 72 hours since your last session. Last time: 1 memories stored \u2014 "
       "shipped v2.",
       0.5},
      {72 * kHour + 1, 1, std::nullopt, "[]",
       "It's been 72 hours since your last session. Last time: 1 memories stored.", 0.7},
  };
  testing::TempDir dir;
  for (bool encrypted : {false, true}) {
    // Both kinds of database must give identical text, which shows that the summary is opened
    // before use. The encrypted one needs a file, and `dir` is declared outside the loop so that
    // the directory outlives it.
    auto db = encrypted
                  ? VexlorDB::open_encrypted(dir.file("s.db"), 8, std::vector<uint8_t>(32, 1))
                  : VexlorDB::open(":memory:", 8);
    for (const Case& c : cases) {
      SCOPED_TRACE(str_cat(c.gap_secs, " encrypted=", encrypted));
      // Every case inserts under the same session id, so the previous row has to go first; it also
      // leaves one session to choose from.
      exec(*db, "DELETE FROM sessions");
      // One clock reading both places the session and is passed to the trigger. With a second,
      // later reading the case of exactly 4 hours would cross its limit and raise a trigger.
      const double now = now_secs();
      end_session(*db, now, c.gap_secs, c.memories, c.summary, c.topics);
      const std::optional<Trigger> t = session_awareness_trigger(*db, now);
      ASSERT_EQ(t.has_value(), c.reason.has_value());
      if (!t) continue;
      EXPECT_EQ(t->reason, *c.reason);
      EXPECT_EQ(t->urgency, c.urgency);
      EXPECT_EQ(t->trigger_type, "session_awareness");
      // The context carries the summary whenever the row has one, even where the text leaves it
      // out, as in the 5 hour case with "notes".
      EXPECT_EQ(t->context.contains("last_session_summary"), c.summary.has_value());
      if (c.summary) {
        EXPECT_EQ(t->context["last_session_summary"], *c.summary);
      }
      EXPECT_EQ(t->context["last_session_memory_count"], c.memories);
      EXPECT_FALSE(t->context.contains("last_session_valence"));
    }
  }
  // A row that cannot be read raises nothing.
  auto db = VexlorDB::open(":memory:", 8);
  // The status says ended but ended_at is NULL, so there is no time to measure a gap from.
  exec(*db,
       "INSERT INTO sessions (session_id, client_id, status, started_at, ended_at) VALUES "
       "('s', 'c', 'ended', 0, NULL)");
  EXPECT_FALSE(session_awareness_trigger(*db, now_secs()));
}

TEST(Think, PatternTriggersFollowTheirType) {
  auto pattern = [](std::string type, double confidence, nlohmann::json context) {
    Pattern p;
    p.pattern_type = std::move(type);
    p.confidence = confidence;
    p.description = "d";
    p.evidence_rids = {"r1"};
    p.context = std::move(context);
    return p;
  };
  const std::vector<Trigger> ts = pattern_triggers(
      {pattern("entity_bridge", 0.2, {}),
       pattern("cross_domain", 0.9, {{"domain_a", "work"}, {"domain_b", "home"}}),
       pattern("cross_domain", 0.1, {{"domain_a", "work"}}),
       pattern("topic_cluster", 0.2, {})},
      {"sess"});
  ASSERT_EQ(ts.size(), 4u);
  EXPECT_EQ(ts[0].trigger_type, "entity_bridge_discovered");
  EXPECT_DOUBLE_EQ(ts[0].urgency, 0.4);
  EXPECT_EQ(ts[1].trigger_type, "surprise_connection");
  EXPECT_DOUBLE_EQ(ts[1].urgency, 0.72);
  EXPECT_EQ(ts[1].context["domain_b"], "home");
  EXPECT_DOUBLE_EQ(ts[2].urgency, 0.5);
  // This pattern names domain_a without domain_b, and the trigger then carries no domain_a either.
  EXPECT_FALSE(ts[2].context.contains("domain_a"));
  EXPECT_EQ(ts[3].trigger_type, "pattern_discovered");
  EXPECT_DOUBLE_EQ(ts[3].urgency, 0.1);
  for (const Trigger& t : ts) {
    EXPECT_EQ(t.reason, "New pattern discovered: d");
    EXPECT_EQ(t.source_rids, std::vector<std::string>{"r1"});
    EXPECT_EQ(t.context["active_sessions"], nlohmann::json::array({"sess"}));
  }
  // With no open session the key is left out altogether, not stored as an empty list.
  EXPECT_FALSE(pattern_triggers({pattern("x", 1, {})}, {})[0].context.contains("active_sessions"));
}

// The outcome is matched exactly, case included, so "Swapped" raises nothing. The accepted word is
// copied into the reason along with the generation and the detail.
TEST(Think, WeightsTriggerOnlyForASwapOrARollback) {
  recall::LearningReport r;
  r.generation = 3;
  r.detail = "better";
  for (const char* outcome : {"swapped", "rolled_back"}) {
    r.outcome = outcome;
    const std::optional<Trigger> t = weights_trigger(r);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reason, str_cat("Ranking weights ", outcome, " (generation 3): better"));
    EXPECT_EQ(t->urgency, 0.3);
  }
  for (const char* outcome : {"Swapped", "rejected", "no_new_evidence"}) {
    r.outcome = outcome;
    EXPECT_FALSE(weights_trigger(r));
  }
}

TEST(Think, StoresEveryCandidateButReturnsAtMostMaxTriggersAndCoolsDown) {
  auto db = VexlorDB::open(":memory:", 8);
  end_session(*db, now_secs(), 5 * kHour, 2, std::nullopt, "[]");
  // A candidate for the decay review: importance 0.9 is above the default threshold of 0.5, and
  // ten days of age against a half-life of 1 have worn it down.
  testing::put_memory(*db, {.rid = "faded", .importance = 0.9, .half_life = 1, .age_days = 10});

  ThinkConfig none;
  // Zero acts in two places: it empties the returned list, and it stops the decay review from
  // producing a candidate at all. The session trigger has no such limit and is stored all the
  // same.
  none.max_triggers = 0;
  const ThinkResult first = think(*db, none);
  EXPECT_TRUE(first.triggers.empty());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM trigger_log WHERE trigger_type = 'session_awareness'"),
            1);
  // The decay review was given the limit 0.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM trigger_log WHERE trigger_type = 'decay_review'"), 0);
  // The logged count follows the returned list, not the rows stored: it is 0 although one trigger
  // was just written.
  EXPECT_EQ(testing::query_text(*db, "SELECT json_extract(payload, '$.triggers_count') FROM oplog "
                                     "WHERE op_type = 'think'"),
            "0");

  // The next cycle raises the same session trigger; it is cooling down.
  const ThinkResult second = think(*db, ThinkConfig{});
  // With the default limit of 10 the decay review now finds the faded memory. The session trigger
  // from the first cycle is still pending under the same key, so it is neither stored again nor
  // returned.
  ASSERT_EQ(second.triggers.size(), 1u);
  EXPECT_EQ(second.triggers[0].trigger_type, "decay_review");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM trigger_log WHERE trigger_type = 'session_awareness'"),
            1);
}

TEST(Think, ALearningFailureWarnsAndTheCycleGoesOn) {
  auto db = VexlorDB::open(":memory:", 8);
  // Without this table the learning run fails. The session trigger is built after learning, so its
  // presence in the result proves that the cycle went on past the failure.
  exec(*db, "DROP TABLE recall_impressions");
  end_session(*db, now_secs(), 5 * kHour, 2, std::nullopt, "[]");
  ScopedLogCapture logs;
  const ThinkResult r = think(*db, ThinkConfig{});
  EXPECT_EQ(r.triggers.size(), 1u);
  const std::vector<LogEvent> warned = logs.with_message("learning loop failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "vexlordb::engine::cognition");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'"), 1);
}

TEST(Think, ADetectorFailureReturnsTheErrorAndStoresNothing) {
  auto db = VexlorDB::open(":memory:", 8);
  end_session(*db, now_secs(), 5 * kHour, 2, std::nullopt, "[]");
  // The ended session would have given a trigger, so the empty trigger_log below shows that the
  // error came before candidates were stored. The missing log entry and last_think_at show that a
  // failed cycle is not recorded as finished.
  exec(*db, "DROP TABLE conflicts");
  EXPECT_THROW(think(*db, ThinkConfig{}), VexlorDbError);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM trigger_log"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'last_think_at'"), 0);
}

TEST(Think, ConsolidationMakesAtMostTheLimitFromTheDefaultPool) {
  auto db = VexlorDB::open(":memory:", 8);
  // Eight pairs of memories that say the same thing, each pair on an axis
  // of its own.
  const char* said[] = {"I like tea.",     "I play chess.",  "Sam sings.",      "Ana paints.",
                        "I walk the dog.", "Bob cooks.",     "I read novels.",  "Kim swims."};
  // Memories 2k and 2k+1 share axis k, so the cosine is 1 within a pair and 0 between pairs, on
  // either side of the 0.6 threshold. Their texts differ only by the trailing space of the even
  // one. Sixteen memories also pass the minimum of 10 active ones, below which consolidation does
  // not run.
  for (int i = 0; i < 16; ++i) {
    std::vector<float> v(8, 0.0f);
    v[i / 2] = 1.0f;
    testing::put_memory(*db, {.rid = str_cat("m", i < 10 ? "0" : "", i),
                              .text = str_cat(said[i / 2], i % 2 ? "" : " "), .embedding = v});
  }
  ThinkConfig config;
  config.consolidation_limit = 2;
  EXPECT_EQ(think(*db, config).consolidation_count, 2u);
  // Two clusters of two sources each make 4 consolidated memories; the other six pairs stay as
  // they were.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM memories WHERE consolidation_status = "
                       "'consolidated'"),
            4);
}

}  // namespace
}  // namespace vexlordb::cognition
