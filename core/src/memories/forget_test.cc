/*
 * Exercises forgetting a memory through the `forget` call and the lower-level `tombstone_inner`,
 * against a fresh in-memory database for each test. A forget touches several places that must
 * agree: the row, its oplog entry, its links, and the scoring cache, graph and vector index held
 * in memory. The tests store memories, forget them, then look in each place through the fixture's
 * helpers. Later tests repeat this for writes that are still queued, first with the drain idle and
 * then with workers racing the forget.
 */
#include "memories/forget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "engine/engine_test_support.h"
#include "engine/workers.h"
#include "memories/links.h"
#include "memories/memory.h"
#include "memories/record.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::error_text;
using testing::query_int;
using testing::store_memory;

// Vectors on different axes are orthogonal, so memories in one test cannot be mistaken for each
// other. The length 8 matches the dimension the fixture opens the database with, and `i` must stay
// below 8.
std::vector<float> unit(size_t i) {
  std::vector<float> v(8, 0.0f);
  v[i] = 1.0f;
  return v;
}

class ForgetTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  int64_t count(const std::string& sql) { return query_int(*db_, sql); }
  std::string text(const std::string& sql) {
    // The guard is declared before the statement, so the statement is destroyed while the
    // connection is still held.
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(sql);
    return st.step() ? st.column_text(0) : "<no row>";
  }
  // Compares rids and not scores. The limit of 10 exceeds the few memories stored by the tests
  // that call this, so a false result means the rid is absent and not merely outranked.
  bool found_by_search(const std::string& rid, size_t axis) {
    const std::vector<VectorHit> hits = db_->search_state()->delta->search(unit(axis), 10);
    return std::any_of(hits.begin(), hits.end(), [&](const VectorHit& h) { return h.rid == rid; });
  }
  bool cached(const std::string& rid) {
    return db_->scoring_cache().with_read([&](const ScoringMap& m) { return m.contains(rid); });
  }
  size_t graph_links(const std::string& rid) {
    return db_->with_graph_read(
        [&](const GraphIndex& g) { return g.entities_for_memory(rid).size(); });
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(ForgetTest, TombstonesTheRowAndLogsInTheSameTransaction) {
  store_memory(*db_, {.rid = "m1", .namespace_ = "ns"});
  const int64_t micros = 1'700'000'000'123'456;
  EXPECT_TRUE(tombstone_inner(*db_, "m1", micros));
  ConnectionGuard c = db_->writer();
  // The join returns a row only if both the tombstoned memory and its forget entry exist, and the
  // second step below shows there is exactly one such pair. The IS NULL columns read as 1 when the
  // value is null.
  Statement st = c->prepare(
      "SELECT m.consolidation_status, m.tombstone_reason IS NULL, m.updated_at, o.payload, "
      "o.applied, o.embedding_hash IS NULL FROM memories m JOIN oplog o ON o.target_rid = m.rid "
      "AND o.op_type = 'forget' WHERE m.rid = 'm1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "tombstoned");
  EXPECT_EQ(st.column_int64(1), 1);
  // The row keeps seconds as a double, 1700000000.123456 here, while the payload keeps the exact
  // integer microseconds.
  EXPECT_EQ(st.column_double(2), static_cast<double>(micros) / 1e6);
  EXPECT_EQ(st.column_text(3),
            R"({"reason":null,"rid":"m1","updated_at_unix_micros":1700000000123456})");
  EXPECT_EQ(st.column_int64(4), 1);
  EXPECT_EQ(st.column_int64(5), 1);
  EXPECT_FALSE(st.step());
}

// The change and its entry are one transaction, and the in-memory state
// follows only a committed change.
TEST_F(ForgetTest, AFailedEntryLeavesTheMemoryAndItsInMemoryStateAlone) {
  // The memory gets a vector, a link and a graph entity, so that each kind of state has something
  // to lose if the failed forget leaks.
  store_memory(*db_, {.rid = "m1", .embedding = unit(0)});
  link(*db_, "m1", {"x", LinkType::Supports});
  db_->with_graph_write([](GraphIndex& g) { g.link_memory("m1", "Alice"); });
  // A TEMP trigger exists only on the connection that creates it, so it is made on the writer, the
  // connection forget has to write through for it to fire. ABORT undoes just the failing insert,
  // so a status change made earlier in the transaction would survive unless the whole transaction
  // is rolled back.
  db_->writer()->exec(
      "CREATE TEMP TRIGGER fail_forget BEFORE INSERT ON oplog WHEN NEW.op_type = 'forget' BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END");
  // A delta tombstone would add an entry, so an unchanged count shows that none was written, which
  // a search alone could not tell.
  const size_t delta_entries = db_->search_state()->delta->entries().size();
  EXPECT_EQ(error_text([&] { forget(*db_, "m1"); }), "database error: refused by test");
  EXPECT_EQ(text("SELECT consolidation_status FROM memories WHERE rid = 'm1'"), "active");
  EXPECT_EQ(text("SELECT status FROM record_links"), "active");
  EXPECT_TRUE(cached("m1"));
  EXPECT_EQ(graph_links("m1"), 1u);
  EXPECT_TRUE(found_by_search("m1", 0));
  EXPECT_EQ(db_->search_state()->delta->entries().size(), delta_entries);

  // Once the insert is allowed, the same forget returns true, so the failed attempt left nothing
  // behind that would turn the retry into a no-op.
  db_->writer()->exec("DROP TRIGGER fail_forget");
  EXPECT_TRUE(forget(*db_, "m1"));
  EXPECT_FALSE(cached("m1"));
  EXPECT_EQ(graph_links("m1"), 0u);
  EXPECT_FALSE(found_by_search("m1", 0));
  EXPECT_EQ(text("SELECT status FROM record_links"), "broken_source_forgotten");
}

TEST_F(ForgetTest, BreaksOnlyActiveLinksOfTheForgottenRecord) {
  store_memory(*db_, {.rid = "m"});
  link(*db_, "m", {"out", LinkType::Supports});
  link(*db_, "in", {"m", LinkType::Advances});
  link(*db_, "gone", {"m", LinkType::Questions});
  link(*db_, "p", {"q", LinkType::Supports});
  // This link also points at "m". Without a filter on active links, the forget would overwrite its
  // status with broken_target_forgotten.
  db_->writer()->exec(
      "UPDATE record_links SET status = 'broken_source_forgotten' WHERE source_rid = 'gone'");
  ASSERT_TRUE(forget(*db_, "m"));
  EXPECT_EQ(text("SELECT group_concat(source_rid || '>' || target_rid || ':' || status, ' ') "
                 "FROM (SELECT * FROM record_links ORDER BY source_rid)"),
            "gone>m:broken_source_forgotten in>m:broken_target_forgotten "
            "m>out:broken_source_forgotten p>q:active");
}

// Nothing changed, nothing written: no entry, no delta tombstone, no write
// sequence, no visible sequence.
TEST_F(ForgetTest, RepeatedOrUnknownForgetWritesNothing) {
  store_memory(*db_, {.rid = "m1", .namespace_ = "ns", .embedding = unit(1)});
  ASSERT_TRUE(forget(*db_, "m1"));
  // Holding the index pointer keeps the later comparison on the very object that was counted here.
  const std::shared_ptr<DeltaIndex> delta = db_->search_state()->delta;
  const size_t entries = delta->entries().size();
  const uint64_t visible = *db_->visible_seq("ns");
  // SQLite's total_changes() counts the rows changed on a connection since it was opened, so it
  // also catches writes to tables this test does not name.
  const int64_t changes = count("SELECT total_changes()");
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(forget(*db_, "m1"));
    EXPECT_FALSE(forget(*db_, "unknown"));
  }
  EXPECT_EQ(delta->entries().size(), entries);
  EXPECT_EQ(db_->visible_seq("ns"), visible);
  // An unknown rid has no row to take a namespace from, and it must not be charged to "default"
  // instead.
  EXPECT_FALSE(db_->visible_seq("default").has_value());
  // Had the 200 no-op calls consumed sequence numbers, the next one would lie beyond visible + 1.
  EXPECT_EQ(db_->next_delta_seq(), visible + 1);
  EXPECT_EQ(count("SELECT total_changes()"), changes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), 1);
}

TEST_F(ForgetTest, ForgottenMemoryIsNeverFoundByAVectorSearch) {
  store_memory(*db_, {.rid = "cold", .embedding = unit(2)});
  store_memory(*db_, {.rid = "other", .embedding = unit(3)});
  db_->search_state()->delta->compact();  // "cold" now lives in the cold index
  // Stored after the compaction, so the test covers one memory on each side of it.
  store_memory(*db_, {.rid = "recent", .embedding = unit(4)});
  ASSERT_TRUE(found_by_search("cold", 2));
  ASSERT_TRUE(found_by_search("recent", 4));

  ASSERT_TRUE(forget(*db_, "cold"));
  ASSERT_TRUE(forget(*db_, "recent"));
  // "other" is the control: it must still be found, so the two misses cannot come from an index
  // that lost everything.
  auto neither = [&](const char* when) {
    EXPECT_FALSE(found_by_search("cold", 2)) << when;
    EXPECT_FALSE(found_by_search("recent", 4)) << when;
    EXPECT_TRUE(found_by_search("other", 3)) << when;
  };
  neither("after forget");
  // Compaction and rebuild each reorganise the index, and either could bring a vector back if the
  // tombstone were dropped before the vector it hides.
  db_->search_state()->delta->compact();
  neither("after compaction");
  db_->rebuild_vec_index();
  neither("after a rebuild");
  EXPECT_FALSE(forget(*db_, "cold"));
  neither("after a repeated forget");
}

// In SQL, comparing NULL with <> gives NULL, so an update guarded by `consolidation_status <>
// 'tombstoned'` would silently skip this row.
TEST_F(ForgetTest, ARowWithoutStatusCanBeForgotten) {
  store_memory(*db_, {.rid = "m1"});
  db_->writer()->exec("UPDATE memories SET consolidation_status = NULL");
  EXPECT_TRUE(forget(*db_, "m1"));
  EXPECT_EQ(text("SELECT consolidation_status FROM memories"), "tombstoned");
}

TEST_F(ForgetTest, LogsTheRidButNeverTheText) {
  store_memory(*db_, {.rid = "m1", .text = "private words", .metadata = {{"k", "hidden"}}});
  // Capture starts after the store, so only what the forget logs is examined, and the loop below
  // covers each captured event, not just the "forget" one.
  ScopedLogCapture capture;
  ASSERT_TRUE(forget(*db_, "m1"));
  const std::vector<LogEvent> events = capture.with_message("forget");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("rid"), "m1");
  for (const LogEvent& e : capture.events()) {
    for (const LogField& f : e.fields) {
      EXPECT_EQ(f.value.find("private"), std::string::npos);
      EXPECT_EQ(f.value.find("hidden"), std::string::npos);
    }
  }
}

// A forget of a rid whose write is still queued (no row yet) cancels the
// write: the user forgot it, and it never comes back.
TEST_F(ForgetTest, CancelsAWriteThatIsStillQueued) {
  db_->set_embedder(std::make_shared<testing::FakeEmbedder>(8));
  // With the router closed, the record stays a pending op instead of becoming a row. The two
  // assertions after it confirm that starting point.
  db_->write_router().close_and_drain();
  const std::string rid = record(*db_, testing::record_input("queued then forgotten", 8, 3));
  ASSERT_EQ(count("SELECT COUNT(*) FROM memories"), 0);
  ASSERT_EQ(db_->pending_ops(), 1u);

  EXPECT_TRUE(forget(*db_, rid));
  EXPECT_FALSE(forget(*db_, rid)) << "nothing left to forget";
  db_->write_router().reopen();
  EXPECT_EQ(db_->pending_ops(), 0u);
  // An explicit rescan followed by an apply pass finds no op left to apply, so the cancelled write
  // cannot resurface later.
  db_->request_drain_rescan();
  EXPECT_EQ(db_->apply_pending_ops_once(64), 0u);
  EXPECT_FALSE(get_untracked(*db_, rid));
  EXPECT_FALSE(found_by_search(rid, 3));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget' AND target_rid = '" + rid +
                  "'"),
            1);
}

// The same while the drain's workers materialise queued writes: whichever
// commits first, a forgotten record never ends up active or searchable, and
// every forget of a queued rid reports it forgotten.
TEST_F(ForgetTest, AQueuedWriteForgottenWhileTheDrainRunsStaysForgotten) {
  auto embedder = std::make_shared<testing::FakeEmbedder>(8);
  db_->set_embedder(embedder);
  // The workers run before the router closes, so they can materialise a record between its
  // `record` call and the `forget` that follows.
  auto workers = workers::spawn_all_workers(db_, 4);
  db_->write_router().close_and_drain();
  std::vector<std::string> rids;
  for (int i = 0; i < 60; ++i) {
    RecordInput in = testing::record_input("queued " + std::to_string(i), 8, i);
    rids.push_back(record(*db_, in));
    // Yielding on 20 of the 60 rounds varies the interleaving, giving workers a chance to win some
    // races.
    if (i % 3 == 0) std::this_thread::yield();
    EXPECT_TRUE(forget(*db_, rids.back())) << i;
  }
  db_->write_router().reopen();
  ASSERT_TRUE(testing::eventually([&] { return db_->pending_ops() == 0; }));
  // Stopping the workers first means the checks below read settled state.
  workers.reset();
  // IS NOT also counts rows whose status is NULL, which <> would leave out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE consolidation_status IS NOT "
                  "'tombstoned'"),
            0);
  // Searching with the embedding of the record's own text gives a leaked vector the best chance to
  // surface. Other hits are allowed, so only the rid is compared.
  for (size_t i = 0; i < rids.size(); ++i) {
    const auto hits = db_->search_state()->delta->search(embedder->embed("queued " +
                                                                         std::to_string(i)), 5);
    for (const VectorHit& h : hits) EXPECT_NE(h.rid, rids[i]) << i;
    EXPECT_FALSE(cached(rids[i])) << i;
  }
}

}  // namespace
}  // namespace vexlordb::memories
