/*
 * Exercises the batch write against a live database, checking that a batch lands whole or leaves
 * nothing behind. Tests typically snapshot the write counts, run record_batch, then compare rows,
 * log entries, links, graph and vectors with the snapshot. Failures are provoked from inside
 * SQLite with temporary triggers, or by closing the write router, bounding the delta index or
 * damaging an input. Tests that need their own delta index settings open a separate in-memory
 * database, while the others share the fixture's db_. The last test calls the rid assembly
 * directly, without a database.
 */
#include "memories/batch.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/test_util.h"
#include "engine/engine_test_support.h"
#include "memories/memory.h"
#include "memories/provenance.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::error_text;
using testing::oplog_payload;
using testing::query_int;
using testing::record_input;
using testing::write_counts;
using testing::WriteCounts;

using BatchTest = testing::WriteTest;

// Seeds count up from 100 in input order, so three texts get 100, 101 and 102. The count restarts
// on each call, so the first items of two calls share a seed; tests that look up vectors across
// several batches pass seeds of their own.
std::vector<RecordInput> inputs(std::initializer_list<std::string> texts) {
  std::vector<RecordInput> out;
  int seed = 100;
  for (const std::string& t : texts) out.push_back(record_input(t, 8, seed++));
  return out;
}

// An empty span is a valid request: it returns no rids and leaves the counts as they were, instead
// of being refused.
TEST_F(BatchTest, EmptyBatchWritesNothing) {
  const WriteCounts before = write_counts(*db_);
  EXPECT_TRUE(record_batch(*db_, {}).empty());
  EXPECT_EQ(write_counts(*db_), before);
}

TEST_F(BatchTest, WritesRowsEntriesEntitiesAndLinksTogether) {
  // The session is active for "team" only, so the item put in that namespace below is the one
  // expected to be stamped with s1.
  db_->set_active_sessions({{"team", "s1"}});
  db_->writer()->exec(
      "INSERT INTO sessions (session_id, namespace, client_id, started_at) VALUES ('s1', 'team', "
      "'c', 0)");
  // "acme corp" is known to the graph only: a text mentioning it in lower
  // case is linked to it without an entities upsert.
  db_->with_graph_write([](GraphIndex& g) {
    g.add_entity("acme corp", "unknown");
    return 0;
  });
  // The three texts cover the three linking cases: a name the extractor finds, a name only the
  // graph knows, and no name at all.
  std::vector<RecordInput> in = inputs({"Alice Smith joined the team", "we visited acme corp",
                                        "no entities here"});
  in[0].namespace_ = "team";
  // A blank namespace is accepted and normalised; the row is read back below as "default".
  in[1].namespace_ = "  ";
  const WriteCounts before = write_counts(*db_);
  const std::vector<std::string> rids = record_batch(*db_, in);
  ASSERT_EQ(rids.size(), 3u);

  const WriteCounts after = write_counts(*db_);
  EXPECT_EQ(after.memories, 3);
  EXPECT_EQ(after.oplog, 3);  // one applied "record" entry each, nothing left to the drain
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE applied = 1 AND op_type = "
                            "'record'"),
            3);
  EXPECT_EQ(after.pending, before.pending);
  EXPECT_EQ(after.stats, 3);
  EXPECT_EQ(after.cache, 3u);
  EXPECT_EQ(after.sessions, 1);
  EXPECT_EQ(get_untracked(*db_, rids[0])->session_id, "s1");
  EXPECT_EQ(get_untracked(*db_, rids[1])->namespace_, "default");
  // Each item's own vector must find its own rid, which shows both that the vectors were published
  // after the commit and that they were not swapped between items.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(nearest(in[i].embedding), std::vector{rids[i]});
  EXPECT_TRUE(db_->visible_seq("team").has_value());

  // Entities: the extracted name is upserted and linked, in the database and
  // the graph index; the known name is linked only.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM entities WHERE name = 'Alice Smith'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM entities WHERE name = 'acme corp'"), 0);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rids[1] +
                                "' AND entity_name = 'acme corp'"),
            1);
  db_->with_graph_read([&](const GraphIndex& g) {
    EXPECT_EQ(g.entities_for_memory(rids[0]), std::vector<std::string_view>{"Alice Smith"});
    EXPECT_EQ(g.entities_for_memory(rids[1]), std::vector<std::string_view>{"acme corp"});
    return 0;
  });

  // The payload is the single write's.
  const nlohmann::json payload = oplog_payload(*db_, "record", rids[2]);
  // The exact member count makes this fail when a member is added to or dropped from the entry,
  // even if the members checked by name are still right.
  EXPECT_EQ(payload.size(), 16u);
  EXPECT_EQ(payload["text"], "no entities here");
  EXPECT_TRUE(payload["idempotency_key"].is_null());
  EXPECT_TRUE(payload["origin_actor"].is_null());
}

// A name found in one text of a batch is linked to the later texts that
// mention it, as recording them one by one would; an earlier text is not
// (the name was not known when it was written).
TEST_F(BatchTest, ANameFoundInTheBatchLinksTheLaterTextsThatMentionIt) {
  const std::vector<std::string> rids = record_batch(
      *db_, inputs({"is dana reed around", "I called Dana Reed", "dana reed says hi", "no one"}));
  ASSERT_EQ(rids.size(), 4u);
  const auto linked = [&](size_t i) {
    // The link is stored under the name as it was extracted, "Dana Reed", even for the text that
    // spells it in lower case.
    return query_int(*db_, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rids[i] +
                               "' AND entity_name = 'Dana Reed'");
  };
  EXPECT_EQ(linked(0), 0);
  EXPECT_EQ(linked(1), 1);
  EXPECT_EQ(linked(2), 1);
  EXPECT_EQ(linked(3), 0);
  db_->with_graph_read([&](const GraphIndex& g) {
    EXPECT_TRUE(g.entities_for_memory(rids[0]).empty());
    EXPECT_EQ(g.entities_for_memory(rids[2]), std::vector<std::string_view>{"Dana Reed"});
    return 0;
  });
  // Counted once: only the text it was found in mentions it by the heuristic.
  EXPECT_EQ(query_int(*db_, "SELECT mention_count FROM entities WHERE name = 'Dana Reed'"), 1);
}

// A database error in the last item must also undo the two valid items before it. The trigger is
// temporary, so it exists only on the connection that creates it; it has to be made on the writer,
// the connection the batch writes through.
TEST_F(BatchTest, AnInjectedFailureLeavesNothingBehind) {
  record_batch(*db_, inputs({"Carol Jones arrives"}));  // something to keep
  db_->writer()->exec(
      "CREATE TEMP TRIGGER boom BEFORE INSERT ON memories WHEN NEW.type = 'boom' BEGIN SELECT "
      "RAISE(ABORT, 'injected'); END");
  std::vector<RecordInput> in = inputs({"Dave Brown one", "Erin White two", "third"});
  // The key gives the batch an idempotency claim to roll back as well as its rows.
  in[1].idempotency_key = "k1";
  in[2].memory_type = "boom";
  const WriteCounts before = write_counts(*db_);
  // A SQLite rollback does not reach the graph index, so its node count is compared separately
  // from the write counts.
  const size_t graph_nodes = db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); });
  EXPECT_EQ(error_text([&] { record_batch(*db_, in); }), "database error: injected");
  EXPECT_EQ(write_counts(*db_), before);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); }), graph_nodes);
  // The same batch goes through once the failure is gone.
  db_->writer()->exec("DROP TRIGGER boom");
  EXPECT_EQ(record_batch(*db_, in).size(), 3u);
}

// An interrupt requested while the batch writes its rows (here by a
// trigger, in the middle of them, with the writer held) ends it at the next
// statement: nothing of it stays, and the same batch goes through later.
TEST_F(BatchTest, AnInterruptDuringTheWriteLeavesNothingBehind) {
  record_batch(*db_, inputs({"Carol Jones arrives"}));  // something to keep
  Interrupt interrupt;
  {
    // SQL functions and temporary triggers belong to one SQLite connection, so both are set up on
    // the writer. The inner block ends the guard's hold on the writer before record_batch needs
    // it.
    ConnectionGuard writer = db_->writer();
    ASSERT_EQ(sqlite3_create_function_v2(
                  writer->handle(), "request_interrupt", 0, SQLITE_UTF8, &interrupt,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                    static_cast<Interrupt*>(sqlite3_user_data(ctx))->request();
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    writer->exec(
        "CREATE TEMP TRIGGER midway AFTER INSERT ON memories WHEN NEW.text = 'Dave Brown 300' "
        "BEGIN SELECT request_interrupt(); END");
  }
  std::vector<RecordInput> in;
  // Item 300 of 600 fires the trigger, so rows are already written and others still wait when the
  // request arrives.
  for (int i = 0; i < 600; ++i) {
    in.push_back(record_input("Dave Brown " + std::to_string(i), 8, 500 + i));
  }
  in[7].idempotency_key = "k7";
  const WriteCounts before = write_counts(*db_);
  const size_t graph_nodes = db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); });
  EXPECT_THROW(record_batch(*db_, in, &interrupt), Interrupted);
  // Shows that the trigger really ran, so the exception came from the request made in the middle
  // of the write.
  EXPECT_TRUE(interrupt.requested());
  EXPECT_EQ(write_counts(*db_), before);
  EXPECT_EQ(db_->with_graph_read([](const GraphIndex& g) { return g.node_count(); }), graph_nodes);
  db_->writer()->exec("DROP TRIGGER midway");
  // The retry passes no interrupt, because the one above has already been requested.
  EXPECT_EQ(record_batch(*db_, in).size(), in.size());
  // A full 600 new rows also shows that key k7 left no claim behind; otherwise item 7 could not
  // have been written as new.
  EXPECT_EQ(write_counts(*db_).memories, before.memories + 600);
}

TEST_F(BatchTest, KeysAreDeduplicatedInsideTheBatch) {
  std::vector<RecordInput> in = inputs({"same", "other ns", "unkeyed"});
  in[0].idempotency_key = "k";
  RecordInput copy = in[0];
  // After the insertion the order is "same", its copy, "other ns", "unkeyed", so index 2 below
  // means "other ns".
  in.insert(in.begin() + 1, copy);  // positions 0 and 1 are identical
  in[2].idempotency_key = "k";
  in[2].namespace_ = "elsewhere";
  const std::vector<std::string> rids = record_batch(*db_, in);
  ASSERT_EQ(rids.size(), 4u);
  EXPECT_EQ(rids[0], rids[1]);
  EXPECT_NE(rids[0], rids[2]);
  // Four inputs give three rows, since the copy shares the first item's row. Two claims remain,
  // because the same key "k" in another namespace is a separate claim.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 3);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM idempotency_claims WHERE route = 'batch'"), 2);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE idempotency_key IS NULL AND "
                            "origin_actor IS NULL"),
            1);

  // A key reused with another payload refuses the whole batch.
  std::vector<RecordInput> clash = inputs({"one", "two"});
  clash[0].idempotency_key = clash[1].idempotency_key = "c";
  const WriteCounts before = write_counts(*db_);
  // The existing rid in the message is empty because the clash is between two items of this batch,
  // neither of which has been written.
  EXPECT_EQ(error_text([&] { record_batch(*db_, clash); }),
            "idempotency conflict in namespace 'default' (existing rid ): inputs[1] reuses "
            "inputs[0]'s idempotency key with a DIFFERENT payload \u2014 change the key or make "
            "the payloads identical");
  EXPECT_EQ(write_counts(*db_), before);
}

TEST_F(BatchTest, RefusalsNameThePositionAndComeInCheckOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(std::vector<RecordInput>&)> edit;
    std::string error;
  };
  // The expected gate message is taken from the gate itself, so the test does not repeat its
  // wording. The batch error differs only in having the position inserted between location and
  // detail.
  const std::string gate = error_text([] {
    gate_provenance(GateMode::Enforce, "inference", nlohmann::json{{"kind", "fact"}});
  });
  // The prefix "provenance rejected at " is 23 characters long, so the search for ": " starts
  // where the location begins. Adding 2 skips the colon and the space to reach the detail.
  const std::string gate_detail = gate.substr(gate.find(": ", 23) + 2);
  const std::string gate_location =
      gate.substr(23, gate.find(": ", 23) - 23);  // after "provenance rejected at "
  const std::vector<Case> cases = {
      {"vector checks precede key checks",
       [](auto& in) {
         // Item 0 has a bad key and item 1 a short vector, yet the vector error is reported. The
         // vectors of all items are therefore checked before the first key, not item by item.
         in[0].idempotency_key = " ";
         in[1].embedding.pop_back();
       },
       "invalid embedding at record_batch(): inputs[1]: dimension mismatch: expected 8, got 7"},
      {"non-finite element",
       [&](auto& in) { in[1].embedding[3] = -std::numeric_limits<float>::infinity(); },
       "invalid embedding at record_batch(): inputs[1]: non-finite element -inf at index 3"},
      {"scalar without position", [&](auto& in) { in[1].certainty = nan; },
       "invalid scalar at record_batch(): certainty = NaN (must be finite)"},
      {"blank key", [](auto& in) { in[1].idempotency_key = "  "; },
       "invalid idempotency key: inputs[1]: key is empty or whitespace-only"},
      {"long key", [](auto& in) { in[0].idempotency_key = std::string(513, 'x'); },
       "invalid idempotency key: inputs[0]: key is 513 bytes; max 512"},
      {"provenance",
       [](auto& in) {
         in[1].source = "inference";
         in[1].metadata = {{"kind", "fact"}};
       },
       "provenance rejected at " + gate_location + ": inputs[1]: " + gate_detail},
  };
  db_->set_provenance_gate_mode(GateMode::Enforce);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Inputs are built anew for each case, so one case's damage does not carry over into the next.
    std::vector<RecordInput> in = inputs({"a", "b"});
    c.edit(in);
    const WriteCounts before = write_counts(*db_);
    EXPECT_EQ(error_text([&] { record_batch(*db_, in); }), c.error);
    EXPECT_EQ(write_counts(*db_), before);
  }
}

TEST_F(BatchTest, ReplaysAndTheCutover) {
  RecordInput single = record_input("written alone", 8, 1);
  single.idempotency_key = "once";
  const std::string existing = record(*db_, single);  // a batch item has the same digest

  // During a cutover a batch of replays still answers; one new item defers
  // the batch, retryably and without writing.
  db_->write_router().close_and_drain();
  // The item has the same key and payload as the single write, so it is a replay that needs no new
  // vector, and the closed router does not stop it.
  std::vector<RecordInput> replay{single};
  EXPECT_EQ(record_batch(*db_, replay), std::vector<std::string>{existing});
  // One new item is enough to defer the whole batch; the replay beside it gets no partial answer.
  std::vector<RecordInput> mixed{single, record_input("new", 8, 2)};
  const WriteCounts before = write_counts(*db_);
  try {
    record_batch(*db_, mixed);
    FAIL() << "not deferred";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::BatchDeferredDuringReembed);
    // A search for the prefix that may only match at position 0 is a starts-with test, so the rest
    // of the message may change freely.
    EXPECT_EQ(std::string(e.what()).rfind("record_batch(2 inputs) deferred: a db.reembed() "
                                          "cutover is in progress",
                                          0),
              0u);
  }
  EXPECT_EQ(write_counts(*db_), before);

  db_->write_router().reopen();
  // Once the router is open again the same batch succeeds: the replay keeps its old rid and the
  // new item gets its own, making two rows in total.
  const std::vector<std::string> rids = record_batch(*db_, mixed);
  EXPECT_EQ(rids[0], existing);
  EXPECT_NE(rids[1], existing);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories"), 2);
}

// The first two vectors fit under the bound of 4, but three more would make five. The batch is
// refused whole, and the unchanged counts show that it did not take the part that would still fit.
TEST_F(BatchTest, ADeltaIndexAtItsMemoryBoundRefusesTheBatchBeforeWriting) {
  auto db = VexlorDB::open(":memory:", 8);
  testing::bound_delta_index(*db, 4);
  record_batch(*db, inputs({"one", "two"}));
  const WriteCounts before = write_counts(*db);
  try {
    record_batch(*db, inputs({"three", "four", "five"}));
    FAIL() << "no backpressure";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Backpressure);
  }
  EXPECT_EQ(write_counts(*db), before);
}

TEST_F(BatchTest, LargeBatchesKeepTheirOrderAcrossStatements) {
  // The capacity of 2000 is above the 1200 vectors written in the two rounds, so the searches
  // below can look in the delta index for all of them.
  testing::ScopedEnv max("VEXLORDB_DELTA_MAX", "2000");
  auto db = VexlorDB::open(":memory:", 8);
  for (int round = 0; round < 2; ++round) {  // the second round reuses the statements
    std::vector<RecordInput> in;
    for (int i = 0; i < 600; ++i) {
      // Seeds run from 0 to 599 in the first round and from 1000 to 1599 in the second. They never
      // overlap, so a nearest-vector search has one right answer.
      in.push_back(record_input("item", 8, round * 1000 + i));
      in.back().text += std::to_string(i);
      // Importance rises with the index, so a value bound to a neighbouring row would show up as a
      // mismatch.
      in.back().importance = i / 1000.0;
    }
    const std::vector<std::string> rids = record_batch(*db, in);
    ASSERT_EQ(rids.size(), in.size());
    // A step of 97 samples positions 0, 97, 194 and so on up to 582, spread over the whole batch
    // without reading back every row.
    for (size_t i = 0; i < in.size(); i += 97) {
      std::optional<Memory> m = get_untracked(*db, rids[i]);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->text, in[i].text);
      EXPECT_EQ(m->importance, in[i].importance);
      EXPECT_EQ(db->search_state()->delta->search(in[i].embedding, 1)[0].rid, rids[i]);
    }
  }
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), 1200);
}

// A large batch reaches the graph and the scoring cache a share at a time:
// every record of every share, the last partial one included, is there.
TEST_F(BatchTest, EveryRecordOfALargeBatchReachesTheGraphAndTheScoringCache) {
  std::vector<RecordInput> texts;
  for (int i = 0; i < 150; ++i) {
    texts.push_back(record_input("I met Dana Reed again, visit " + std::to_string(i), 8, 300 + i));
  }
  const size_t before = db_->scoring_cache().size();
  const std::vector<std::string> rids = record_batch(*db_, texts);
  ASSERT_EQ(rids.size(), texts.size());
  EXPECT_EQ(db_->scoring_cache().size(), before + texts.size());
  db_->with_graph_read([&](const GraphIndex& g) {
    for (size_t i = 0; i < rids.size(); ++i) {
      const std::vector<std::string_view> names = g.entities_for_memory(rids[i]);
      // The name is looked for among the links instead of comparing the whole list, so other names
      // extracted from the same text do not matter.
      EXPECT_NE(std::find(names.begin(), names.end(), "Dana Reed"), names.end()) << i;
    }
    return 0;
  });
}

// The delta index takes a batch beyond its capacity whole: nothing is folded
// on the caller's thread, and every vector is searchable when it returns.
TEST_F(BatchTest, ABatchBeyondTheDeltaCapacityIsPublishedWhole) {
  testing::ScopedEnv max("VEXLORDB_DELTA_MAX", "4");
  auto db = VexlorDB::open(":memory:", 8);
  record_batch(*db, inputs({"already there"}));
  std::vector<RecordInput> in;
  for (int i = 0; i < 11; ++i) in.push_back(record_input("run", 8, 200 + i));
  const std::vector<std::string> rids = record_batch(*db, in);
  ASSERT_EQ(rids.size(), 11u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), 12);
  const auto& delta = db->search_state()->delta;
  // One earlier vector and eleven new ones make 12, three times the capacity of 4. All are still
  // in the delta and none is in the cold part, so nothing was folded during the call.
  EXPECT_EQ(delta->delta_len(), 12u);
  EXPECT_EQ(delta->cold()->live_count(), 0u);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(delta->search(in[i].embedding, 1)[0].rid, rids[i]) << i;
  }
}

// In Warn mode flagged items are written instead of refused. Items 0 and 2 carry the flagged
// combination of source and kind and item 1 does not, so the counter reaches 2.
TEST_F(BatchTest, FlaggedItemsCountAfterTheCommit) {
  db_->set_provenance_gate_mode(GateMode::Warn);
  std::vector<RecordInput> in = inputs({"x", "y", "z"});
  in[0].source = in[2].source = "inference";
  in[0].metadata = in[2].metadata = {{"kind", "fact"}};
  record_batch(*db_, in);
  EXPECT_EQ(db_->provenance_flagged_counter().load(), 2u);
}

TEST(AssembleRidsTest, PositionsResolveThroughDuplicatesToHitsOrWrites) {
  // Position 0 is a replay hit, position 1 duplicates position 0 and so takes its "hit", and
  // position 2 takes the rid written for it.
  EXPECT_EQ(assemble_rids({std::nullopt, 0, std::nullopt}, {"hit", std::nullopt, std::nullopt},
                          {std::nullopt, std::nullopt, "new"}),
            (std::vector<std::string>{"hit", "hit", "new"}));
  EXPECT_EQ(error_text([] { assemble_rids({std::nullopt}, {std::nullopt}, {std::nullopt}); }),
            "invalid input: every position resolves to a hit or a written rid");
}

}  // namespace
}  // namespace vexlordb::memories
