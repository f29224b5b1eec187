/*
 * Exercises record() and record_text() from the call down to the stored rows, log entries, search
 * results and counters. Most cases run on the shared write fixture with its fake embedder; those
 * about encryption or a missing embedder open a database of their own. Temporary SQL triggers
 * inject failures, and write_counts() taken before and after a call shows whether it left anything
 * behind. The later tests close the write router to force the queued path, then reopen it and run
 * the drain by hand.
 */
#include "memories/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/compression.h"
#include "base/log.h"
#include "engine/engine_test_support.h"
#include "memories/memory.h"
#include "memories/provenance.h"
#include "engine/oplog_payload.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::error_text;
using testing::oplog_payload;
using testing::query_int;
using testing::record_input;
using testing::seeded_vector;
using testing::write_counts;
using testing::WriteCounts;

// Kept in ascending order because the tests compare this list with keys_of() element by element. A
// field added to the payload has to be inserted here at its sorted place.
constexpr const char* kRecordKeys[] = {
    "certainty", "created_at",   "domain", "emotional_state", "half_life", "idempotency_key",
    "importance", "metadata",    "namespace", "origin_actor", "rid",       "source",
    "text",       "type",        "updated_at", "valence"};

// A default nlohmann::json object iterates in sorted key order, so the result does not depend on
// the order in which members were assigned.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.items()) keys.push_back(member.key());
  return keys;
}

using RecordTest = testing::WriteTest;

TEST_F(RecordTest, SyncWriteCommitsTheRowBothEntriesAndIsSearchableAtOnce) {
  // Both halves are needed: the active session map gives the new memory its session id, and the
  // sessions row is where memory_count goes from 0 to 1.
  db_->set_active_sessions({{"ns", "s1"}});
  db_->writer()->exec(
      "INSERT INTO sessions (session_id, namespace, client_id, started_at) VALUES ('s1', 'ns', "
      "'c', 0)");
  RecordInput in = record_input("Alice met Bob in Paris", 8, 1);
  in.namespace_ = "ns";
  in.metadata = {{"k", "v"}};
  in.emotional_state = "calm";
  // Taken before the write, so the visible sequence checked at the end must have moved past it
  // because of this record.
  const uint64_t seq_before = db_->next_delta_seq();
  const std::string rid = record(*db_, in);

  EXPECT_EQ(rid.size(), 36u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 1);
  std::optional<Memory> m = get_untracked(*db_, rid);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "Alice met Bob in Paris");
  EXPECT_EQ(m->metadata, in.metadata);
  EXPECT_EQ(m->session_id, "s1");
  EXPECT_EQ(query_int(*db_, "SELECT memory_count FROM sessions WHERE session_id = 's1'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT embedding_generation FROM memories"),
            static_cast<int64_t>(db_->search_state()->generation));

  // The applied "record" entry and the pending post-record entry.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), 2);
  const nlohmann::json payload = oplog_payload(*db_, "record", rid);
  EXPECT_EQ(keys_of(payload), std::vector<std::string>(std::begin(kRecordKeys),
                                                        std::end(kRecordKeys)));
  EXPECT_EQ(payload["text"], "Alice met Bob in Paris");
  EXPECT_EQ(payload["metadata"], in.metadata);
  EXPECT_EQ(payload["emotional_state"], "calm");
  EXPECT_TRUE(payload["idempotency_key"].is_null());
  EXPECT_TRUE(payload["origin_actor"].is_null());
  EXPECT_EQ(payload["created_at"], payload["updated_at"]);
  EXPECT_EQ(query_int(*db_, "SELECT applied FROM oplog WHERE op_type = 'record'"), 1);
  {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT embedding_hash FROM oplog WHERE op_type = 'record'");
    ASSERT_TRUE(st.step());
    // The entry keeps a hash of the caller's vector and not the vector itself, so the expected
    // blob is recomputed from the input.
    const auto hash = VexlorDB::embedding_hash(in.embedding);
    EXPECT_EQ(st.column_blob(0), Blob(hash.begin(), hash.end()));
  }
  const nlohmann::json post = oplog_payload(*db_, "materialize_record_post", rid);
  EXPECT_EQ(keys_of(post), (std::vector<std::string>{"domain", "namespace", "rid", "source",
                                                      "text", "ts_secs"}));
  EXPECT_EQ(post["ts_secs"], payload["created_at"]);
  EXPECT_EQ(query_int(*db_, "SELECT applied FROM oplog WHERE op_type = "
                            "'materialize_record_post'"),
            0);
  // Two oplog rows but one pending operation: the "record" entry is already applied, and only the
  // follow-up entry waits for the drain.
  EXPECT_EQ(db_->pending_ops(), 1u);

  // Searchable, cached and visible when the call returns.
  EXPECT_EQ(nearest(in.embedding), std::vector<std::string>{rid});
  EXPECT_EQ(db_->scoring_cache().size(), 1u);
  EXPECT_GT(*db_->visible_seq("ns"), seq_before);
  EXPECT_EQ(query_int(*db_, "SELECT count FROM namespace_importance_stats WHERE namespace = 'ns'"),
            1);
}

TEST_F(RecordTest, TheRowAndItsEntriesCommitTogetherOrNotAtAll) {
  // A failure of the last statement of the transaction takes the row, the
  // "record" entry and the staged vector with it.
  db_->writer()->exec(
      "CREATE TEMP TRIGGER fail_post BEFORE INSERT ON oplog WHEN NEW.op_type = "
      "'materialize_record_post' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The trigger fires on the follow-up entry, after the memory row and the "record" entry were
  // inserted, so unchanged counts mean a real rollback and not an early refusal.
  const WriteCounts before = write_counts(*db_);
  RecordInput in = record_input("lost", 8, 2);
  EXPECT_EQ(error_text([&] { record(*db_, in); }), "database error: injected");
  EXPECT_EQ(write_counts(*db_), before);
  EXPECT_TRUE(nearest(in.embedding).empty());
  db_->writer()->exec("DROP TRIGGER fail_post");
  // The same input goes through once the trigger is gone, so the failed attempt left nothing that
  // blocks a retry.
  const std::string rid = record(*db_, in);
  EXPECT_EQ(nearest(in.embedding), std::vector<std::string>{rid});
}

// Every refusal writes nothing: no row, no entry, no claim, no statistics,
// no staged vector.
TEST_F(RecordTest, RefusalsTable) {
  // This write sits outside the table because a later case reuses its key "k" with the text
  // "second"; its rid is part of the expected conflict message.
  const std::string first = [&] {
    RecordInput keyed = record_input("first", 8, 3);
    keyed.idempotency_key = "k";
    return record(*db_, keyed);
  }();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The expected text is taken from the gate itself, so rewording the gate's message does not
  // break the table. The prefix check below makes sure that the gate really refused here;
  // otherwise the case would compare against some other string.
  const std::string inference_as_fact = error_text([] {
    gate_provenance(GateMode::Enforce, "inference", nlohmann::json{{"kind", "fact"}});
  });
  ASSERT_EQ(inference_as_fact.rfind("provenance rejected at ", 0), 0u);

  // One refusal: setup changes the database or the embedder, edit spoils an otherwise valid input,
  // and text_write selects record_text() instead of record().
  struct Case {
    std::string name;
    std::function<void(RecordInput&)> edit;
    std::string error;
    bool text_write = false;
    std::function<void()> setup = [] {};
  };
  // The order matters in one place: the last case raises the pending count to 10000 and nothing
  // lowers it again, so a case added after it would meet backpressure. Several rows also pin which
  // check wins: 600 spaces are reported as too long and not as blank, and of two NaN elements the
  // lower index, 2, is named.
  const std::vector<Case> cases = {
      {"empty vector", [](RecordInput& in) { in.embedding.clear(); },
       "invalid embedding at record(): dimension mismatch: expected 8, got 0"},
      {"NaN at 2 and 5",
       [&](RecordInput& in) { in.embedding[2] = in.embedding[5] = nan; },
       "invalid embedding at record(): non-finite element NaN at index 2"},
      {"-inf", [&](RecordInput& in) { in.embedding[7] = -inf; },
       "invalid embedding at record(): non-finite element -inf at index 7"},
      {"importance before valence",
       [&](RecordInput& in) {
         // Both scalars are bad, and the expected error names importance, which fixes the order in
         // which they are checked.
         in.importance = nan;
         in.valence = inf;
       },
       "invalid scalar at record(): importance = NaN (must be finite)"},
      {"valence", [&](RecordInput& in) { in.valence = inf; },
       "invalid scalar at record(): valence = inf (must be finite)"},
      {"certainty", [&](RecordInput& in) { in.certainty = nan; },
       "invalid scalar at record(): certainty = NaN (must be finite)"},
      {"half_life", [&](RecordInput& in) { in.half_life = -inf; },
       "invalid scalar at record(): half_life = -inf (must be finite)"},
      {"text write scalar", [&](RecordInput& in) { in.half_life = nan; },
       "invalid scalar at record_text(): half_life = NaN (must be finite)", true},
      {"key of 513 bytes", [](RecordInput& in) { in.idempotency_key = std::string(513, 'k'); },
       "invalid idempotency key: key is 513 bytes; max 512"},
      {"key of 600 spaces", [](RecordInput& in) { in.idempotency_key = std::string(600, ' '); },
       "invalid idempotency key: key is 600 bytes; max 512"},
      {"blank key", [](RecordInput& in) { in.idempotency_key = " \t "; },
       "invalid idempotency key: key is empty or whitespace-only"},
      {"empty key", [](RecordInput& in) { in.idempotency_key = ""; },
       "invalid idempotency key: key is empty or whitespace-only"},
      {"key reused with another payload", [](RecordInput& in) { in.idempotency_key = "k"; },
       "idempotency conflict in namespace 'default' (existing rid " + first +
           "): same idempotency key with a DIFFERENT payload \u2014 the first write's content "
           "stands; change the key or the payload"},
      {"provenance",
       [](RecordInput& in) {
         in.source = "inference";
         in.metadata = {{"kind", "fact"}};
       },
       inference_as_fact, false, [&] { db_->set_provenance_gate_mode(GateMode::Enforce); }},
      {"embedder failure", [](RecordInput&) {}, "inference error: boom", true,
       [&] { embedder_->fail_with = "boom"; }},
      {"embedder of another dimension", [](RecordInput&) {},
       "invalid embedding at record_text(): dimension mismatch: expected 8, got 3", true,
       [&] { embedder_->output = std::vector<float>(3, 1.0f); }},
      {"embedder output not finite", [](RecordInput&) {},
       "invalid embedding at record_text(): non-finite element NaN at index 1", true,
       [&] { embedder_->output = std::vector<float>{1, nan, 0, 0, 0, 0, 0, 0}; }},
      {"drain too far behind", [](RecordInput&) {},
       "ingest queue full (10000 pending ops, max=10000); retry after 100ms", false,
       [&] { db_->note_pending_committed(10000 - db_->pending_ops()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate mode and the embedder's overrides are cleared before each setup, so a case such as
    // "embedder failure" does not leak into the next one.
    db_->set_provenance_gate_mode(GateMode::Off);
    embedder_->fail_with.reset();
    embedder_->output.reset();
    c.setup();
    // Counted after the setup and before the call, so the baseline already holds whatever the
    // setup changed.
    const WriteCounts before = write_counts(*db_);
    RecordInput in = record_input("second", 8, 4);
    c.edit(in);
    EXPECT_EQ(error_text([&] { c.text_write ? record_text(*db_, in) : record(*db_, in); }),
              c.error);
    EXPECT_EQ(write_counts(*db_), before);
  }
}

TEST_F(RecordTest, NoEmbedderRefusesTheTextWrite) {
  // A database opened without an embedder. The refusal must come before any row is written, which
  // the count at the end confirms.
  auto bare = VexlorDB::open(":memory:", 8);
  EXPECT_EQ(error_text([&] { record_text(*bare, record_input("t")); }),
            "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For "
            "the built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
            "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., "
            "embedding=...), recall(query_embedding=...)).");
  EXPECT_EQ(query_int(*bare, "SELECT COUNT(*) FROM memories"), 0);
}

TEST_F(RecordTest, KeyedWritesReplayAndConflict) {
  RecordInput in = record_input("remember the milk", 8, 5);
  // The surrounding spaces are deliberate: a key is refused when it is blank, but one with content
  // is neither trimmed nor otherwise altered.
  in.idempotency_key = " key ";
  const std::string rid = record(*db_, in);
  const WriteCounts after_first = write_counts(*db_);
  EXPECT_EQ(record(*db_, in), rid);
  EXPECT_EQ(write_counts(*db_), after_first);  // no row, entry, claim or pending op

  // The key is stored exactly as given, and the entry names this engine.
  const nlohmann::json payload = oplog_payload(*db_, "record", rid);
  EXPECT_EQ(payload["idempotency_key"], " key ");
  EXPECT_EQ(payload["origin_actor"], db_->actor_id());
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE idempotency_key = ' key ' AND "
                            "origin_actor IS NOT NULL"),
            1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM idempotency_claims WHERE route = 'sync'"), 1);

  // Another vector is another payload; another namespace another key.
  RecordInput other_vector = in;
  other_vector.embedding = seeded_vector(8, 6);
  EXPECT_EQ(error_text([&] { record(*db_, other_vector); }).rfind("idempotency conflict", 0),
            0u);
  RecordInput other_ns = in;
  // The key is scoped by namespace, so the same key and payload under "elsewhere" make a second
  // memory with its own rid and no conflict.
  other_ns.namespace_ = "elsewhere";
  EXPECT_NE(record(*db_, other_ns), rid);

  // The engine-embedded write leaves the vector out of its digest: it
  // replays when the embedder's output changed.
  RecordInput text = record_input("embedded by the engine");
  text.idempotency_key = "t";
  const std::string text_rid = record_text(*db_, text);
  embedder_->output = seeded_vector(8, 42);
  EXPECT_EQ(record_text(*db_, text), text_rid);

  RecordInput longest = record_input("longest key", 8, 7);
  // 512 bytes is the largest accepted key; the refusals table covers 513.
  longest.idempotency_key = std::string(512, 'x');
  EXPECT_EQ(record(*db_, longest).size(), 36u);
}

// Eight threads race with one identical keyed input, and each follows it with an unkeyed write of
// its own, so keyed and unkeyed transactions interleave.
TEST_F(RecordTest, ConcurrentWritesOfOneKeyWriteOnce) {
  RecordInput keyed = record_input("raced", 8, 20);
  keyed.idempotency_key = "race";
  std::vector<std::string> rids(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < rids.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own element of a vector sized beforehand, so the results need
      // no lock; they are read after the joins.
      rids[t] = record(*db_, keyed);
      record(*db_, record_input("unkeyed", 8, 30 + static_cast<int>(t)));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& rid : rids) EXPECT_EQ(rid, rids[0]);
  // One memory for the shared key plus eight unkeyed ones makes 9. A lost race that still wrote
  // its row would push the count higher.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 9);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM idempotency_claims"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record'"), 9);
}

TEST_F(RecordTest, NamespacesAndTextsAreNormalised) {
  struct Case {
    std::string given, stored;
  };
  // An empty or all-blank namespace becomes "default", while " a " keeps its spaces: blankness is
  // tested, but the name is not trimmed.
  for (const Case& c : std::vector<Case>{{"", "default"}, {"   ", "default"}, {" a ", " a "}}) {
    RecordInput in = record_input("t", 8, 8);
    in.namespace_ = c.given;
    EXPECT_EQ(get_untracked(*db_, record(*db_, in))->namespace_, c.stored) << c.given;
  }
  // The text is cut where the leaked closing tag begins, and the space before it goes too, leaving
  // "kept text".
  RecordInput leaked = record_input("kept text </text>\n<invoke name=\"x\">", 8, 9);
  EXPECT_EQ(get_untracked(*db_, record(*db_, leaked))->text, "kept text");
  RecordInput wide = record_input("any finite importance", 8, 10);
  // A finite importance above 1 is admitted and comes back as 7.5; what the refusals table rejects
  // is a value that is not finite.
  wide.importance = 7.5;
  EXPECT_EQ(get_untracked(*db_, record(*db_, wide))->importance, 7.5);
}

TEST_F(RecordTest, BackpressureAtThePendingLimit) {
  // The counter is raised directly instead of queuing thousands of entries. At 9999 the next write
  // is still admitted, and its follow-up entry brings the count to 10000, where the one after it
  // is refused.
  db_->note_pending_committed(9999);
  record(*db_, record_input("the last one admitted"));
  EXPECT_EQ(db_->pending_ops(), 10000u);
  const WriteCounts before = write_counts(*db_);
  try {
    record(*db_, record_input("refused", 8, 1));
    FAIL() << "no backpressure";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Backpressure);
  }
  EXPECT_EQ(write_counts(*db_), before);
}

TEST_F(RecordTest, SequencesIncreaseAndFlaggedWritesCountOnceCommitted) {
  // Warn mode lets the contradictory provenance through and counts it, where Enforce would refuse
  // the write and leave nothing to count.
  db_->set_provenance_gate_mode(GateMode::Warn);
  RecordInput flagged = record_input("inferred, declared a fact");
  flagged.source = "inference";
  flagged.metadata = {{"kind", "fact"}};
  flagged.namespace_ = "n";
  db_->writer()->exec(
      "CREATE TEMP TRIGGER fail BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'x'); END");
  EXPECT_EQ(error_text([&] { record(*db_, flagged); }), "database error: x");
  // The flagged write passed the gate but its transaction failed, so the counter must still be 0;
  // it follows commits and not attempts.
  EXPECT_EQ(db_->provenance_flagged_counter().load(), 0u);
  db_->writer()->exec("DROP TRIGGER fail");
  record(*db_, flagged);
  const uint64_t first = *db_->visible_seq("n");
  record(*db_, flagged);
  EXPECT_GT(*db_->visible_seq("n"), first);
  // Three attempts, one rolled back and two committed, give a count of 2.
  EXPECT_EQ(db_->provenance_flagged_counter().load(), 2u);
}

TEST_F(RecordTest, TextWriteRetriesWhenTheSearchStateMovesWhileEmbedding) {
  // An embedder that changes the published search state in the middle of the first embedding, as a
  // concurrent change would.
  class Moving : public testing::FakeEmbedder {
   public:
    Moving(VexlorDB& db) : FakeEmbedder(8, "fp-1", "fake"), db_(db) {}
    std::vector<float> embed(std::string_view text) const override {
      // The base class counts the call afterwards, so the counter is 0 only during the first
      // embedding. The generation therefore moves once, and the second attempt finds a stable
      // state; moving it on each call would keep invalidating the vector.
      if (calls.load() == 0) {
        db_.search_state_slot().derive([](SearchState& s) { ++s.generation; });
      }
      return FakeEmbedder::embed(text);
    }
    VexlorDB& db_;
  };
  auto moving = std::make_shared<Moving>(*db_);
  db_->set_embedder(moving);
  const uint64_t start = db_->search_state()->generation;
  const std::string rid = record_text(*db_, record_input("embedded twice"));
  // The first vector belongs to generation start, but by then start + 1 is published, so the text
  // is embedded again. Two calls and a row stamped start + 1 show that the stale vector was not
  // stored.
  EXPECT_EQ(moving->calls.load(), 2);
  EXPECT_EQ(query_int(*db_, "SELECT embedding_generation FROM memories WHERE rid = '" + rid + "'"),
            static_cast<int64_t>(start + 1));
}

TEST_F(RecordTest, LogEventsCarryNoContent) {
  ScopedLogCapture logs;
  db_->set_provenance_gate_mode(GateMode::Warn);
  // Markers with a space, which no digest, id or number in a log holds.
  RecordInput in = record_input("secret quokka text");
  in.metadata = {{"note", "secret quokka metadata"}};
  in.idempotency_key = "secret quokka key";
  in.source = "inference";
  record(*db_, in);
  // A new key is needed because the text write has another digest; under the first key it would
  // end in a conflict instead of being recorded. It still contains "quokka key", so the same
  // marker catches both keys.
  in.idempotency_key = "secret quokka key for the text write";
  record_text(*db_, in);
  // The drain runs inside the capture as well, so events from the follow-up work are searched for
  // content too.
  db_->apply_pending_ops_once(64);
  ASSERT_FALSE(logs.events().empty());
  for (const LogEvent& e : logs.events()) {
    std::string all = e.message;
    for (const LogField& f : e.fields) all += "|" + f.value;
    for (const char* secret : {"quokka text", "quokka metadata", "quokka key"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << e.target << ": " << all;
    }
  }
  const auto events = logs.with_message("record_with_idempotency");
  ASSERT_EQ(events.size(), 1u);
  // "secret quokka text" has 18 characters, so the event may give the length and a digest of 16
  // characters, but not the text.
  EXPECT_EQ(*events[0].field("text_len"), "18");
  EXPECT_EQ(events[0].field("text_digest")->size(), 16u);
}

// ---- Encryption at rest ------------------------------------------------------

TEST(RecordEncryptionTest, ContentIsSealedInRowsAndEntries) {
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 7));
  // Markers with a space, which no sealed value, id or number holds.
  RecordInput in = record_input("the vault code is quokka four", 8, 1);
  in.metadata = {{"hint", "under the quokka mat"}};
  in.idempotency_key = "k";
  const std::string rid = record(*db, in);
  {
    ConnectionGuard c = db->writer();
    Statement st = c->prepare("SELECT text, metadata, embedding FROM memories");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0).find("quokka four"), std::string::npos);
    EXPECT_EQ(st.column_text(1).find("quokka mat"), std::string::npos);
    // Eight floats of 4 bytes make 32, and sealing adds 28, so the stored vector takes 60 bytes.
    EXPECT_EQ(st.column_blob(2).size(), 4u * 8 + 28);
  }
  EXPECT_EQ(get_untracked(*db, rid)->text, "the vault code is quokka four");
  EXPECT_EQ(get_untracked(*db, rid)->metadata, in.metadata);

  // The "record" entry holds its content sealed; opened, it is the payload
  // as built.
  nlohmann::json payload = oplog_payload(*db, "record", rid);
  EXPECT_FALSE(payload.contains("text"));
  EXPECT_FALSE(payload.contains("metadata"));
  EXPECT_EQ(payload.dump().find("quokka four"), std::string::npos);
  open_sealed_payload(db->encryption(), payload);
  EXPECT_EQ(keys_of(payload), std::vector<std::string>(std::begin(kRecordKeys),
                                                        std::end(kRecordKeys)));
  EXPECT_EQ(payload["text"], "the vault code is quokka four");
  EXPECT_EQ(payload["metadata"], in.metadata);
  EXPECT_EQ(error_text([&] {
              // A fresh copy is loaded because the earlier payload was opened in place. Without a
              // key the call must fail and not hand back a payload that lacks its content.
              nlohmann::json sealed = oplog_payload(*db, "record", rid);
              open_sealed_payload(nullptr, sealed);
            }),
            "encryption error: payload holds sealed content but no key is open");

  // The post-record entry carries the stored (sealed) text.
  const nlohmann::json post = oplog_payload(*db, "materialize_record_post", rid);
  // Here the text member itself holds the sealed string, so it is decrypted directly and not
  // through open_sealed_payload().
  EXPECT_EQ(db->encryption()->decrypt_string(post["text"].get<std::string>()),
            "the vault code is quokka four");
}

// ---- The queued write --------------------------------------------------------

TEST_F(RecordTest, ClosedRouterQueuesTheWriteWithTheSamePayload) {
  RecordInput in = record_input("queued while re-embedding", 8, 11);
  in.idempotency_key = "q";
  in.metadata = {{"a", 1}};
  // Closing the router before the call is what sends the write down the queued path; record() is
  // called exactly as in the direct case.
  db_->write_router().close_and_drain();
  const uint64_t pending = db_->pending_ops();
  const std::string rid = record(*db_, in);
  EXPECT_EQ(record(*db_, in), rid);  // a keyed replay adds no second entry
  EXPECT_EQ(db_->pending_ops(), pending + 1);
  // No memory row exists yet, although the caller already holds the rid; the drain later creates
  // the row under that same rid.
  EXPECT_FALSE(get_untracked(*db_, rid));
  // The hash and the generation stay NULL because nothing has been applied. The model name "fake"
  // records which embedder was in place when the write was queued.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record' AND applied = 0 "
                            "AND embedding_hash IS NULL AND applied_generation IS NULL AND "
                            "embedding_model = 'fake'"),
            1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM idempotency_claims WHERE route = 'queued'"), 1);
  const nlohmann::json queued = oplog_payload(*db_, "record", rid);
  EXPECT_EQ(keys_of(queued), std::vector<std::string>(std::begin(kRecordKeys),
                                                       std::end(kRecordKeys)));
  EXPECT_EQ(queued["text"], in.text);
  EXPECT_EQ(queued["metadata"], in.metadata);
  EXPECT_EQ(queued["origin_actor"], db_->actor_id());

  // Applied once the cutover is over: the text is embedded by the engine's
  // embedder of the moment.
  db_->write_router().reopen();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(get_untracked(*db_, rid)->text, in.text);
  EXPECT_EQ(nearest(embedder_->embed(in.text)), std::vector<std::string>{rid});
  // Back to the baseline: the queued entry is settled, and materialising it leaves no further
  // pending work behind.
  EXPECT_EQ(db_->pending_ops(), pending);
}

TEST_F(RecordTest, QueuedCallerVectorMaterialisesWithoutAnEngineEmbedder) {
  auto bare = VexlorDB::open(":memory:", 8);
  RecordInput in = record_input("a host-embedded memory", 8, 12);
  bare->write_router().close_and_drain();
  const std::string rid = record(*bare, in);
  // With no engine embedder the model is NULL and the entry carries the caller's vector, which is
  // all the drain has to build the row from.
  EXPECT_EQ(query_int(*bare, "SELECT COUNT(*) FROM oplog WHERE embedding IS NOT NULL AND "
                             "embedding_model IS NULL"),
            1);
  bare->write_router().reopen();
  EXPECT_EQ(bare->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(get_untracked(*bare, rid));
  // Searching with the caller's own vector must give a distance near 0, which shows that the
  // vector survived the queue unchanged.
  auto hits = bare->search_state()->delta->search(in.embedding, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, rid);
  EXPECT_NEAR(hits[0].distance, 0.0, 1e-6);
}

TEST(RecordEncryptionTest, QueuedEntriesAreSealedAndStillMaterialise) {
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 9));
  RecordInput in = record_input("queued secret 5531", 8, 13);
  db->write_router().close_and_drain();
  const std::string rid = record(*db, in);
  {
    ConnectionGuard c = db->writer();
    Statement st = c->prepare("SELECT payload, embedding FROM oplog WHERE op_type = 'record'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0).find("queued secret"), std::string::npos);
    const Blob plain = serialize_f32(in.embedding);
    // Serialised, the vector takes 32 bytes and its sealed form 60. The payload and the vector are
    // separate columns, so each is checked for sealing.
    EXPECT_EQ(st.column_blob(1).size(), plain.size() + 28);
    EXPECT_NE(st.column_blob(1), plain);
  }
  db->write_router().reopen();
  EXPECT_EQ(db->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(get_untracked(*db, rid)->text, "queued secret 5531");
  // A hit for the caller's vector shows that the materialised memory is searchable by the vector
  // that was sealed in the queue.
  auto hits = db->search_state()->delta->search(in.embedding, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, rid);
}

}  // namespace
}  // namespace vexlordb::memories
