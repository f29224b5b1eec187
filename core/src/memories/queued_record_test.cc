/*
 * Tests how the drain turns queued "record" entries into memories, from the pending entry to a
 * searchable row. Each test queues entries with queue_record, drains them with
 * apply_pending_ops_once, and then looks at the rows, the delta index, the counters or the log. An
 * entry that cannot be applied stays pending, and several tests then remove the obstacle and drain
 * again. Except after attaching an embedder, they call request_drain_rescan before that second
 * attempt.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

using testing::query_int;
using testing::queue_pending;
using testing::queue_record;

using QueuedRecordTest = testing::DrainHandlerTest;

TEST_F(QueuedRecordTest, QueuedRecordIsMaterialised) {
  // A NULL embedding_model is materialised like any other queued record.
  std::string op = queue_record(*db_, {{"rid", "r1"}, {"text", "hello world"}, {"namespace", "ns"},
                                       {"importance", 0.9}},
                                std::nullopt);
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(op));
  EXPECT_EQ(db_->pending_ops(), 0u);
  // The entry names no type, so 'episodic' is the default filled in by prepare_queued_record;
  // namespace and importance come from the payload.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE rid = 'r1' AND namespace = 'ns' "
                            "AND importance = 0.9 AND type = 'episodic'"),
            1);
  EXPECT_EQ(db_->visible_seq("ns"), 1u);
  EXPECT_EQ(db_->scoring_cache().size(), 1u);
  // Embedding the same text again gives the query vector, so the materialised record must be the
  // nearest hit.
  auto hits = db_->search_state()->delta->search(embedder_->embed("hello world"), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, "r1");
}

// The second record for r1 adds neither a row nor a scoring entry, yet it counts as applied, moves
// the visible sequence from 1 to 2 and puts its own vector into the index.
TEST_F(QueuedRecordTest, QueuedRecordForAnExistingRowStillPublishesItsVector) {
  queue_record(*db_, {{"rid", "r1"}, {"text", "first"}});
  // The first record has to be applied before the second is queued; otherwise one drain would take
  // both and the row would not exist beforehand.
  ASSERT_EQ(db_->apply_pending_ops_once(64), 1u);
  std::string again = queue_record(*db_, {{"rid", "r1"}, {"text", "second"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(again));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(db_->visible_seq("default"), 2u);
  EXPECT_EQ(db_->scoring_cache().size(), 1u);
  auto hits = db_->search_state()->delta->search(embedder_->embed("second"), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, "r1");
  EXPECT_NEAR(hits[0].distance, 0.0, 1e-5);  // the second text's vector
}

// A materialised record's statements are read with its row; a record for
// an existing row leaves that row's readings (of its own text) alone.
TEST_F(QueuedRecordTest, QueuedRecordIsReadWithItsRow) {
  // Yields one reading, attribute home with the value key bath, in lower case.
  queue_record(*db_, {{"rid", "r1"}, {"text", "I live in Bath."}});
  ASSERT_EQ(db_->apply_pending_ops_once(64), 1u);
  queue_record(*db_, {{"rid", "r1"}, {"text", "I live in Leeds."}});
  ASSERT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM statement_readings WHERE memory_rid = 'r1' "
                            "AND attribute = 'home' AND value_key = 'bath'"),
            1);
  // Counts all readings, not just those for bath, so a reading of the Leeds text would make it 2.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM statement_readings"), 1);
  // Nothing is left queued for reading, so the Leeds text will not produce a reading later either.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM statement_reading_queue"), 0);
}

// prepare_queued_record returns null while reembed_status() reports a re-embedding, which defers
// the entry: it is not counted as applied and no error is raised.
TEST_F(QueuedRecordTest, RecordWaitsWhileAReembedIsInFlight) {
  std::string op = queue_record(*db_, {{"rid", "r1"}, {"text", "t"}});
  {
    ConnectionGuard c = db_->writer();
    // Simulates the re-embedding by its state row alone; no encoding runs. The enclosing block
    // gives the writer connection back before the drain starts.
    c->exec(R"(INSERT INTO meta VALUES ('reembed_state', '{"generation": 1, "phase": "Encoding"}'))");
  }
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  {
    ConnectionGuard c = db_->writer();
    c->exec("DELETE FROM meta WHERE key = 'reembed_state'");
  }
  db_->request_drain_rescan();  // as the end of a re-embedding does
  EXPECT_EQ(db_->apply_pending_ops_once(64), 1u);
  EXPECT_TRUE(applied(op));
}

// Covers two failures of one entry in turn: the embedder throws, then it returns a vector of the
// wrong length. Both end in vector_for as an inference error, and the drain logs each and keeps
// the entry.
TEST_F(QueuedRecordTest, EmbedderFailuresAndDimensionMismatchLeaveTheEntryPending) {
  ScopedLogCapture logs;
  embedder_->fail_with = "boom";
  // The quote inside the rid shows that the message writes rids as JSON: r"1 appears with its
  // quote escaped.
  std::string op = queue_record(*db_, {{"rid", "r\"1"}, {"text", "t"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  embedder_->fail_with.reset();
  // Three components against the database's dimension of 8, so the length check refuses the vector
  // before anything is staged.
  embedder_->output = std::vector<float>(3, 1.0f);
  // Makes the drain take up the failed entry again; the second logged failure below depends on it.
  db_->request_drain_rescan();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  auto failed = logs.with_message("queued record apply failed; leaving pending for retry");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(*failed[0].field("error"),
            "inference error: queued record drain: embedder failed on rid \"r\\\"1\": boom");
  EXPECT_EQ(*failed[1].field("error"),
            "inference error: queued record drain: embedder returned len 3 but the database's dimension is 8");
  EXPECT_FALSE(applied(op));
}

// Only rid and text are required in the payload; the other fields have defaults or may be absent.
// The missing text is found before the embedder is called, hence "invalid input" and not
// "inference error".
TEST_F(QueuedRecordTest, RecordWithoutTextStaysPendingWithItsError) {
  ScopedLogCapture logs;
  std::string no_text = queue_record(*db_, {{"rid", "r1"}});
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  EXPECT_FALSE(applied(no_text));
  auto failed = logs.with_message("queued record apply failed; leaving pending for retry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("error"), "invalid input: queued record drain: missing text");
}

TEST(QueuedRecordWithoutEmbedderTest, AnEntryWithoutAVectorWaitsForAnEmbedder) {
  auto db = VexlorDB::open(":memory:", 8);
  ScopedLogCapture logs;
  // With no embedder attached, vector_for falls back to the vector stored in the entry; this entry
  // has none, so the attempt fails.
  std::string op = queue_record(*db, {{"rid", "r1"}, {"text", "t"}}, std::nullopt);
  EXPECT_EQ(db->apply_pending_ops_once(64), 0u);
  auto failed = logs.with_message("queued record apply failed; leaving pending for retry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("error"),
            "inference error: queued record drain: no embedder attached and the entry carries "
            "no vector");
  // Attaching an embedder lets it materialise.
  db->set_embedder(std::make_shared<testing::FakeEmbedder>(8));
  // No rescan is requested here: attaching the embedder is enough for the waiting entry to be
  // tried again.
  EXPECT_EQ(db->apply_pending_ops_once(64), 1u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE rid = 'r1'"), 1);
}

// However far beyond its capacity the delta index grows, every applied
// record's vector is published: the index takes what was committed.
TEST(QueuedRecordPublicationTest, EveryAppliedRecordIsSearchable) {
  // Set before the database is opened, so that the small capacity applies from the start; the six
  // records queued below are three times as many.
  testing::ScopedEnv max("VEXLORDB_DELTA_MAX", "2");
  auto db = VexlorDB::open(":memory:", 8);
  auto embedder = std::make_shared<testing::FakeEmbedder>(8);
  db->set_embedder(embedder);
  for (int i = 0; i < 6; ++i) {
    queue_record(*db, {{"rid", str_cat("r", i)}, {"text", str_cat("queued ", i)}});
  }
  EXPECT_EQ(db->apply_pending_ops_once(64), 6u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"),
            6);
  // Each text is distinct, so each search must return its own rid as the nearest. A vector dropped
  // once the capacity was passed would show up as another record's rid.
  for (int i = 0; i < 6; ++i) {
    auto hits = db->search_state()->delta->search(embedder->embed(str_cat("queued ", i)), 1);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].rid, str_cat("r", i));
  }
}

// At the delta index's memory bound a record is not applied (its row rolls
// back with its entry's unit) and waits for room; the others are applied.
TEST(QueuedRecordPublicationTest, ARecordBeyondTheMemoryBoundWaitsForRoom) {
  auto db = VexlorDB::open(":memory:", 8);
  auto embedder = std::make_shared<testing::FakeEmbedder>(8);
  db->set_embedder(embedder);
  // Leaves room for two records, so of the four queued two are applied and two stay pending,
  // without rows of their own.
  testing::bound_delta_index(*db, 2);
  for (int i = 0; i < 4; ++i) {
    queue_record(*db, {{"rid", str_cat("r", i)}, {"text", str_cat("queued ", i)}});
  }
  EXPECT_EQ(db->apply_pending_ops_once(64), 2u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), 2);
  EXPECT_EQ(db->pending_ops(), 2u);
  // Compaction makes the room and must come before the rescan, or the two waiting records would
  // meet the same bound again.
  db->search_state()->delta->compact();
  db->request_drain_rescan();
  EXPECT_EQ(db->apply_pending_ops_once(64), 2u);
  // Looks for all four, so it also shows that the two records applied before the compaction can
  // still be found.
  for (int i = 0; i < 4; ++i) {
    auto hits = db->search_state()->delta->search(embedder->embed(str_cat("queued ", i)), 1);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].rid, str_cat("r", i));
  }
}

}  // namespace
}  // namespace vexlordb
