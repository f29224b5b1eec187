/*
 * Exercises starting, ending, listing and sweeping sessions against an in-memory database that
 * each test opens anew. One action is usually checked in several places at once: the returned
 * value, the row in table sessions, the operation-log entries, and the map that decides which
 * session a new memory is stamped with. Memories go in through the real write path, so stamps and
 * pending extractions arise as they do in use. States the functions do not produce by themselves,
 * such as old start times or damaged values, are written with raw SQL.
 */
#include "sessions/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_nesting.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::sessions {
namespace {

using testing::error_text;
using testing::query_int;

// GoogleTest builds a new fixture object for every test, so the database and the seed counter
// start over and no test sees another's sessions.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  std::string start(const std::string& ns, const std::string& client,
                    const nlohmann::json& metadata = nlohmann::json::object()) {
    return session_start(*db_, ns, client, metadata);
  }
  // Records a memory through the write path; returns its rid.
  std::string record(const std::string& ns, double valence = 0.0) {
    // Counting up first gives each memory its own text and seed ("note 1", then "note 2").
    // record_text draws on the same counter, so the two can be mixed in one test.
    ++seed_;
    memories::RecordInput in = testing::record_input(str_cat("note ", seed_), 8, seed_);
    in.namespace_ = ns;
    in.valence = valence;
    return memories::record(*db_, in);
  }
  // Records `text` through the write path; returns its rid.
  std::string record_text(const std::string& ns, const std::string& text) {
    ++seed_;
    memories::RecordInput in = testing::record_input(text, 8, seed_);
    in.namespace_ = ns;
    return memories::record(*db_, in);
  }
  // Extraction entries of the memories of `session_id` still pending.
  int64_t waiting(const std::string& session_id) {
    // A log entry names its memory in target_rid and not the session, hence the join. This counts
    // for one session, while pending_ops() counts for the whole database.
    return query_int(*db_, str_cat("SELECT COUNT(*) FROM oplog o JOIN memories m ON m.rid = "
                                   "o.target_rid WHERE o.applied = 0 AND o.op_type = "
                                   "'materialize_record_post' AND m.session_id = '",
                                   session_id, "'"));
  }
  // The writer guard is released on return. That matters because the session functions take their
  // own connection and must not be called while a test holds one.
  std::optional<std::string> stamp_of(const std::string& rid) {
    ConnectionGuard c = db_->writer();
    return query_opt_text(*c, "SELECT session_id FROM memories WHERE rid = ?1", rid);
  }
  // Counts over the whole database, so a test with several sessions has to expect the sum of their
  // entries.
  int64_t entries(const std::string& op_type) {
    return query_int(*db_, str_cat("SELECT COUNT(*) FROM oplog WHERE op_type = '", op_type, "'"));
  }
  // The payload of the one entry of `op_type` for `target`, keys in stored order.
  nlohmann::ordered_json payload(const std::string& op_type, const std::string& target) {
    // Declared before the statement, so the statement is destroyed first, while its connection is
    // still held.
    ConnectionGuard c = db_->writer();
    Statement st =
        c->prepare("SELECT payload FROM oplog WHERE op_type = ?1 AND target_rid = ?2");
    st.bind_all(op_type, target);
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion can only be used in a function
    // that returns void.
    EXPECT_TRUE(st.step());
    // ordered_json keeps the keys as they stand in the stored text. Plain nlohmann::json would
    // sort them on parsing and hide a change of order.
    return nlohmann::ordered_json::parse(st.column_text(0));
  }
  void sql(const std::string& statement) {
    db_->write([&](Connection& c) { c.execute(statement); });
  }
  std::shared_ptr<VexlorDB> db_;
  int seed_ = 0;
};

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Keeps the order of the list, so comparing the ids checks both which sessions were returned and
// how they were sorted.
std::vector<std::string> ids_of(const std::vector<Session>& sessions) {
  std::vector<std::string> ids;
  for (const Session& s : sessions) ids.push_back(s.session_id);
  return ids;
}

TEST_F(SessionsTest, StartRefusesASecondActiveSessionOfTheSameClient) {
  const std::string first = start("work", "a", {{"agent", "planner"}});
  // 32 hex digits and 4 hyphens make 36 characters. The first two groups and their hyphens take 8
  // + 1 + 4 + 1 = 14 of them, so index 14 is the version digit.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '7');  // UUIDv7

  // Caught by hand because both the kind and the full text of the error are checked.
  try {
    start("work", "a");
    FAIL() << "a second start of the same client succeeded";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SessionConflict);
    // The text starts as it always did, then names the session to end.
    EXPECT_EQ(e.message(),
              str_cat("session conflict: active session already exists for namespace=work, "
                      "client_id=a: its session id is ",
                      first,
                      "; end it with session_end() first, or start one for another client_id"));
  }
  // The unique index refuses the insert before the log entry is written and before the commit, and
  // the map is set only after the commit. So one row, one entry and the first session's map entry
  // remain.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(entries("session_start"), 1);
  EXPECT_EQ(db_->active_session("work"), first);

  // Another client, or the same client elsewhere, is no conflict.
  const std::string other_client = start("work", "b");
  const std::string other_ns = start("play", "a");
  EXPECT_EQ(db_->active_session("work"), other_client);  // started last
  EXPECT_EQ(db_->active_session("play"), other_ns);

  // This lookup asks the table by client, so it finds a's session although the map entry of "work"
  // now names b's.
  const std::optional<Session> s = active_session(*db_, "work", "a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_id, first);
  EXPECT_EQ(s->ns, "work");
  EXPECT_EQ(s->client_id, "a");
  EXPECT_EQ(s->status, "active");
  EXPECT_FALSE(s->ended_at);
  EXPECT_FALSE(s->summary);
  EXPECT_FALSE(s->avg_valence);
  EXPECT_EQ(s->memory_count, 0);
  EXPECT_TRUE(s->topics.empty());
  EXPECT_EQ(s->metadata, (nlohmann::json{{"agent", "planner"}}));
  EXPECT_FALSE(active_session(*db_, "work", "nobody"));

  // The metadata given at the start is kept in the row but is not part of the log entry.
  const nlohmann::ordered_json p = payload("session_start", first);
  EXPECT_EQ(keys_of(p),
            (std::vector<std::string>{"client_id", "namespace", "session_id", "started_at"}));
  EXPECT_EQ(p["client_id"], "a");
  EXPECT_EQ(p["namespace"], "work");
  EXPECT_EQ(p["session_id"], first);
  // Row and log entry are written from one clock reading, so the two times have to agree.
  EXPECT_DOUBLE_EQ(p["started_at"].get<double>(), s->started_at);
  EXPECT_EQ(query_int(*db_, str_cat("SELECT length(hlc) FROM sessions WHERE session_id = '",
                                    first, "'")),
            16);
}

TEST_F(SessionsTest, EndSummarisesTheMemoriesStampedDuringTheSession) {
  const std::string id = start("work", "a");
  const std::string m1 = record("work", 0.4);
  const std::string m2 = record("work", -0.2);
  const std::string elsewhere = record("play");
  EXPECT_EQ(stamp_of(m1), id);
  EXPECT_EQ(stamp_of(m2), id);
  EXPECT_EQ(stamp_of(elsewhere), std::nullopt);
  // session_end has not run yet, so this count of 2 was put into the row while the memories were
  // being recorded.
  EXPECT_EQ(active_session(*db_, "work", "a")->memory_count, 2);

  // Two entities mentioned by the session's memories, one by another memory.
  sql("DELETE FROM memory_entities");
  // The topics query joins through table entities, so a link whose name has no row there would
  // yield no topic.
  sql("INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES ('alice', 0, 0), "
      "('bob', 0, 0), ('carol', 0, 0)");
  // alice is linked from both memories and must come out once. carol hangs on a memory without a
  // session stamp and must not come out.
  sql(str_cat("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('", m1,
              "', 'alice'), ('", m2, "', 'alice'), ('", m2, "', 'bob'), ('", elsewhere,
              "', 'carol')"));

  const SessionSummary sum = session_end(*db_, id, std::string("wrote two notes"));
  EXPECT_EQ(sum.session_id, id);
  EXPECT_EQ(sum.memory_count, 2);
  // (0.4 + -0.2) / 2 = 0.1, compared with a tolerance because neither input is exact in binary.
  EXPECT_NEAR(sum.avg_valence, 0.1, 1e-12);
  // The topics query has no ORDER BY, so a copy is sorted for the comparison. sum.topics keeps its
  // own order, which the stored row is compared with further down.
  std::vector<std::string> topics = sum.topics;
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"alice", "bob"}));
  // Zero is allowed, since the clock may read the same at the start and at the end.
  EXPECT_GE(sum.duration_secs, 0.0);

  const Session row = session_history(*db_, "work", "a", 1).at(0);
  EXPECT_EQ(row.status, "ended");
  EXPECT_EQ(row.summary, "wrote two notes");
  EXPECT_EQ(row.memory_count, 2);
  EXPECT_EQ(row.topics, sum.topics);
  // Fatal, because both optionals are dereferenced below.
  ASSERT_TRUE(row.ended_at && row.avg_valence);
  // The duration is not a column. It has to follow from the two stored times, which is also how a
  // repeated end works it out.
  EXPECT_DOUBLE_EQ(*row.ended_at - row.started_at, sum.duration_secs);
  EXPECT_DOUBLE_EQ(*row.avg_valence, sum.avg_valence);
  EXPECT_FALSE(active_session(*db_, "work", "a"));

  const nlohmann::ordered_json p = payload("session_end", id);
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"avg_valence", "duration_secs", "ended_at",
                                                  "memory_count", "session_id"}));
  // Checked apart from the value because nlohmann::json compares 2 and 2.0 as equal, so the next
  // line alone would accept a float.
  EXPECT_TRUE(p["memory_count"].is_number_integer());
  EXPECT_EQ(p["memory_count"], 2);
  EXPECT_DOUBLE_EQ(p["ended_at"].get<double>(), *row.ended_at);
  EXPECT_DOUBLE_EQ(p["duration_secs"].get<double>(), sum.duration_secs);

  // After the end the namespace has no session: new memories carry none.
  EXPECT_FALSE(db_->active_session("work"));
  EXPECT_EQ(stamp_of(record("work")), std::nullopt);
  EXPECT_EQ(session_history(*db_, "work", "a", 1).at(0).memory_count, 2);
}

TEST_F(SessionsTest, EndWithoutMemoriesOrSummary) {
  const std::string id = start("work", "a");
  const SessionSummary sum = session_end(*db_, id, std::nullopt);
  // AVG over no rows is NULL in SQL. The query turns it into 0.0, so the end stores a real number,
  // unlike the unset average of a session that is still active.
  EXPECT_EQ(sum.memory_count, 0);
  EXPECT_EQ(sum.avg_valence, 0.0);
  EXPECT_TRUE(sum.topics.empty());
  const Session row = session_history(*db_, "work", "a", 10).at(0);
  EXPECT_EQ(row.status, "ended");
  EXPECT_FALSE(row.summary);
  EXPECT_EQ(row.avg_valence, 0.0);
  // The client may start again once the session ended.
  EXPECT_NE(start("work", "a"), id);
}

// Ending a session that is no longer active reports what was stored when
// it stopped, and writes nothing: no fresh counts, no second entry.
TEST_F(SessionsTest, EndingAnInactiveSessionReturnsTheStoredSummary) {
  const std::string id = start("work", "a");
  const std::string m1 = record("work", 0.5);
  sql("INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES ('alice', 0, 0)");
  sql(str_cat("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES ('", m1,
              "', 'alice')"));
  const SessionSummary first = session_end(*db_, id, std::string("done"));
  ASSERT_EQ(first.memory_count, 1);
  const Session ended = session_history(*db_, "work", "a", 1).at(0);

  // Something that a fresh summary would count.
  const std::string late = record("work", -1.0);
  // Recorded after the end, the memory carried no stamp, so it is moved into the session by hand.
  // Fresh figures would now be 2 memories with an average of (0.5 - 1.0) / 2 = -0.25, against the
  // stored 1 and 0.5.
  sql(str_cat("UPDATE memories SET session_id = '", id, "' WHERE rid = '", late, "'"));
  // Taken after the last record() call, because recording a memory appends log entries of its own.
  const int64_t oplog_before = query_int(*db_, "SELECT COUNT(*) FROM oplog");

  const SessionSummary again = session_end(*db_, id, std::string("other summary"));
  EXPECT_EQ(again.session_id, id);
  EXPECT_EQ(again.memory_count, first.memory_count);
  EXPECT_DOUBLE_EQ(again.avg_valence, first.avg_valence);
  EXPECT_DOUBLE_EQ(again.duration_secs, first.duration_secs);
  EXPECT_EQ(again.topics, first.topics);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), oplog_before);
  EXPECT_EQ(entries("session_end"), 1);
  const Session after = session_history(*db_, "work", "a", 1).at(0);
  // The UPDATE matches only an active row, so the second call changes none and its "other summary"
  // is dropped.
  EXPECT_EQ(after.summary, "done");
  EXPECT_EQ(after.ended_at, ended.ended_at);

  // An abandoned session: its stored count, no average (0.0), its topics.
  const std::string stale = start("work", "b");
  record("work");
  // An age of 0.0 puts the cutoff at the present moment, so b's session is swept. a's has already
  // ended and is not counted.
  ASSERT_EQ(session_abandon_stale(*db_, 0.0), 1u);
  const Session abandoned = session_history(*db_, "work", "b", 1).at(0);
  const SessionSummary of_abandoned = session_end(*db_, stale, std::nullopt);
  // The sweep sets only the status and ended_at. The count of 1 was already in the row, and the
  // average was never set, which the stored summary reports as 0.0.
  EXPECT_EQ(of_abandoned.memory_count, 1);
  EXPECT_EQ(of_abandoned.avg_valence, 0.0);
  EXPECT_TRUE(of_abandoned.topics.empty());
  EXPECT_DOUBLE_EQ(of_abandoned.duration_secs, *abandoned.ended_at - abandoned.started_at);
  EXPECT_EQ(session_history(*db_, "work", "b", 1).at(0).status, "abandoned");
  EXPECT_EQ(entries("session_end"), 1);
}

TEST_F(SessionsTest, EndingAnUnknownSessionFailsAndWritesNothing) {
  // Gives the failing call an active session it could disturb. The checks at the end show that its
  // row and its map entry survive.
  start("work", "a");
  const int64_t oplog_before = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  try {
    session_end(*db_, "no-such-session", std::string("x"));
    FAIL() << "ending an unknown session succeeded";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    EXPECT_EQ(e.message(),
              "database error: Query returned no rows: no session has the id 'no-such-session' "
              "(session_start() returns the ids; session_history() lists a client's sessions)");
  }
  // The lookup of the start time throws before the UPDATE, the log entry and the map change, and
  // the transaction is never committed.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), oplog_before);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM sessions WHERE status = 'active'"), 1);
  EXPECT_TRUE(db_->active_session("work"));
}

// Two clients active in one namespace: the map holds the later one.
TEST_F(SessionsTest, TwoClientsInOneNamespace) {
  const std::string earlier = start("shared", "a");
  const std::string later = start("shared", "b");
  // The map has one entry per namespace, so a memory goes to the session started last, even while
  // a's is active too.
  EXPECT_EQ(stamp_of(record("shared")), later);

  session_end(*db_, earlier, std::nullopt);  // the map does not point at it
  EXPECT_EQ(db_->active_session("shared"), later);
  EXPECT_EQ(stamp_of(record("shared")), later);

  session_end(*db_, later, std::nullopt);  // drops the namespace
  EXPECT_FALSE(db_->active_session("shared"));
  EXPECT_EQ(stamp_of(record("shared")), std::nullopt);
}

TEST_F(SessionsTest, AbandonStaleMarksOnlyOldSessionsAndReloadsTheMap) {
  const std::string early = start("x", "a");
  const std::string late = start("x", "b");
  const std::string old = start("y", "a");
  // Moves the start back 48 * 3600 = 172800 seconds, so of the three sessions only this one is
  // older than the 24 hours used below.
  sql(str_cat("UPDATE sessions SET started_at = started_at - 48 * 3600 WHERE session_id = '",
              old, "'"));
  session_end(*db_, late, std::nullopt);
  ASSERT_FALSE(db_->active_session("x"));  // the earlier client is not remembered
  const int64_t oplog_before = query_int(*db_, "SELECT COUNT(*) FROM oplog");

  // A sweep that marks nothing leaves the map as it is.
  EXPECT_EQ(session_abandon_stale(*db_, 1e6), 0u);
  // A reload would have brought back the session of client a, which is still active in the table.
  // The missing entry shows that no reload took place.
  EXPECT_FALSE(db_->active_session("x"));
  EXPECT_EQ(db_->active_session("y"), old);

  EXPECT_EQ(session_abandon_stale(*db_, 24.0), 1u);
  EXPECT_EQ(session_history(*db_, "y", "a", 1).at(0).status, "abandoned");
  EXPECT_TRUE(session_history(*db_, "y", "a", 1).at(0).ended_at);
  // Reloaded from the table: the earlier client of x is back, y is gone.
  EXPECT_EQ(db_->active_session("x"), early);
  EXPECT_FALSE(db_->active_session("y"));
  EXPECT_EQ(session_abandon_stale(*db_, 24.0), 0u);  // counts only its own rows

  EXPECT_EQ(session_abandon_stale(*db_, 0.0), 1u);
  EXPECT_FALSE(db_->active_session("x"));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM sessions WHERE status = 'active'"), 0);
  EXPECT_EQ(session_history(*db_, "x", "b", 1).at(0).status, "ended");  // untouched
  // The count was taken after the session_end above, so it covers the sweeps alone, including the
  // two that marked a session.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), oplog_before);
}

TEST_F(SessionsTest, HistoryListsEveryStatusNewestFirst) {
  const std::string ended = start("work", "a");
  session_end(*db_, ended, std::nullopt);
  const std::string abandoned = start("work", "a");
  session_abandon_stale(*db_, 0.0);
  const std::string active = start("work", "a");
  start("work", "other");
  start("elsewhere", "a");
  // Distinct start times, oldest first in the order above.
  sql(str_cat("UPDATE sessions SET started_at = 100 WHERE session_id = '", ended, "'"));
  sql(str_cat("UPDATE sessions SET started_at = 200 WHERE session_id = '", abandoned, "'"));
  sql(str_cat("UPDATE sessions SET started_at = 300 WHERE session_id = '", active, "'"));

  EXPECT_EQ(ids_of(session_history(*db_, "work", "a", 10)),
            (std::vector<std::string>{active, abandoned, ended}));
  EXPECT_EQ(ids_of(session_history(*db_, "work", "a", 2)),
            (std::vector<std::string>{active, abandoned}));
  EXPECT_TRUE(session_history(*db_, "work", "a", 0).empty());
  // UINT64_MAX does not fit SQLite's signed 64-bit LIMIT, so this checks that sql_limit turns it
  // into a bound that still lets every row through.
  EXPECT_EQ(session_history(*db_, "work", "a", UINT64_MAX).size(), 3u);
  EXPECT_TRUE(session_history(*db_, "nowhere", "a", 10).empty());
}

TEST_F(SessionsTest, StoredTopicsThatDoNotParseReadAsEmptyAndMetadataAsItIs) {
  const std::string id = start("work", "a", {{"k", 1}});
  struct Case {
    const char* topics;
    const char* metadata;
    std::vector<std::string> want_topics;
    nlohmann::json want_metadata;
  };
  // Topics count only as an array of strings, so plain text, an array of numbers and an object
  // read as empty. Metadata may be any JSON value, here also an array and a bare string.
  const Case cases[] = {
      {"not json", "{}", {}, nlohmann::json::object()},
      {"[1, 2]", "[1, 2]", {}, nlohmann::json::array({1, 2})},
      {"{\"a\": 1}", "\"text\"", {}, "text"},
      {"[\"x\", \"y\"]", "{\"k\": 2}", {"x", "y"}, {{"k", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topics);
    db_->write([&](Connection& conn) {
      conn.execute("UPDATE sessions SET topics = ?1, metadata = ?2 WHERE session_id = ?3",
                   c.topics, c.metadata, id);
    });
    // This read raises on damage in any value but the id, so getting a session back shows that
    // none of these topics counts as damage.
    const std::optional<Session> s = active_session(*db_, "work", "a");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->topics, c.want_topics);
    EXPECT_EQ(s->metadata, c.want_metadata);
  }
}

// No worker runs here, so every extraction is still waiting when the
// session ends: the end extracts its own memories' entities first, and its
// topics are what they would be once the workers had caught up. Others'
// memories are left to the workers.
TEST_F(SessionsTest, EndExtractsItsMemoriesStillWaitingFirst) {
  const std::string id = start("work", "a");
  record_text("work", "Alice met Bob at Acme.");
  record_text("work", "Bob reviewed the Acme invoice.");
  const std::string other = start("play", "a");
  record_text("play", "Carol plays chess.");
  // Two waiting entries belong to this session. The third pending one is the memory in "play",
  // which the end has to leave alone.
  ASSERT_EQ(waiting(id), 2);
  ASSERT_EQ(db_->pending_ops(), 3u);

  const SessionSummary sum = session_end(*db_, id, std::nullopt);
  std::vector<std::string> topics = sum.topics;
  std::sort(topics.begin(), topics.end());
  // Bob and Acme occur in both texts but are listed once each.
  EXPECT_EQ(topics, (std::vector<std::string>{"Acme", "Alice", "Bob"}));
  EXPECT_EQ(session_history(*db_, "work", "a", 1).at(0).topics, sum.topics);
  EXPECT_EQ(waiting(id), 0);
  EXPECT_EQ(waiting(other), 1);
  EXPECT_EQ(db_->pending_ops(), 1u);
  // The graph index has the links as a worker's extraction leaves them.
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); }), 3u);

  // At most 256 of them, the oldest first; the workers extract the rest.
  const std::string many = start("bulk", "a");
  // Four more than one end extracts: Item0 to Item255 are done by the end itself, Item256 to
  // Item259 stay waiting.
  for (int i = 0; i < 260; ++i) record_text("bulk", str_cat("Item", i, " is stored."));
  // 256 names are available by then, and the topics are cut to 20 of them.
  EXPECT_EQ(session_end(*db_, many, std::nullopt).topics.size(), 20u);
  EXPECT_EQ(waiting(many), 4);
  // Item255 is the 256th oldest and the last to be extracted, Item256 the first left over. Exactly
  // one of them having a link fixes both the limit and the order.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE entity_name IN "
                            "('Item255', 'Item256')"),
            1);
}

// A value of the wrong storage class in a required column, or metadata
// that is not JSON or nests past the read bound, is damage: the read of the
// session names it, the history leaves it out.
TEST_F(SessionsTest, AWronglyTypedRequiredColumnIsDamage) {
  const std::string id = start("work", "a");
  // Well-formed JSON nested one level past the bound, so it can fail for its depth only.
  const std::string deep =
      std::string(kJsonReadDepth + 1, '[') + std::string(kJsonReadDepth + 1, ']');
  // Each pair holds the assignment that does the damage and the end of the error text it must
  // cause.
  const std::pair<std::string, std::string> cases[] = {
      {"memory_count = 'many'", "memory_count has the wrong storage class (Text)"},
      {"metadata = '{broken'", "metadata is not JSON"},
      {str_cat("metadata = '", deep, "'"),
       "metadata nests deeper than 1000 levels of lists and objects (the deepest a stored value "
       "is read)"},
  };
  for (const auto& [update, fault] : cases) {
    // Repairs the row first, as otherwise the damage of the previous case would still be there and
    // could be the one reported. No WHERE is needed with a single session in the table.
    sql("UPDATE sessions SET memory_count = 0, metadata = '{}'");
    sql(str_cat("UPDATE sessions SET ", update));
    EXPECT_EQ(error_text([&] { active_session(*db_, "work", "a"); }),
              str_cat("database error: session ", id, " is damaged: its stored ", fault));
    // The same row that makes active_session raise is skipped by the history, which returns an
    // empty list and no error.
    EXPECT_TRUE(session_history(*db_, "work", "a", 10).empty());
  }
}

}  // namespace
}  // namespace vexlordb::sessions
