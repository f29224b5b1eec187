#include "recall/bookkeeping.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/engine_test_support.h"
#include "memories/listing.h"
#include "memories/memory.h"
#include "memories/write_test_support.h"
#include "recall/demand.h"
#include "recall/learned_weights.h"
#include "recall/recall.h"
#include "recall/recall_state.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;
using testing::store_memory;

RecallResult hit(std::string rid, double score, double similarity = 0.0) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  r.scores.similarity = similarity;
  return r;
}

int commit_hook(void* count) {
  ++*static_cast<int*>(count);
  return 0;
}

class BookkeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    store_memory(*db_, {.rid = "m1"});
    store_memory(*db_, {.rid = "m2"});
    query_ = RecallQuery({1.0f, 0.0f}, 5);
    query_.query_text = "Where is the launch plan?";
    query_.namespace_ = "default";
    // m1 served twice, and a hit with no local row (a pack's memory).
    served_ = {hit("m1", 0.8, 0.3), hit("pack-hit", 0.7, 0.55), hit("m2", 0.6, 0.2),
               hit("m1", 0.1, 0.3)};
  }

  int64_t count(const std::string& sql) { return query_int(*db_, sql); }
  int64_t impressions() { return count("SELECT COUNT(*) FROM recall_impressions"); }
  int64_t demand() { return count("SELECT COALESCE(SUM(count), 0) FROM recall_demand"); }
  int64_t reinforce_entries() {
    return count("SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'");
  }
  int64_t accesses(const std::string& rid) {
    return count("SELECT access_count FROM memories WHERE rid = '" + rid + "'");
  }
  int64_t cached_accesses(const std::string& rid) {
    return db_->scoring_cache().with_read(
        [&](const ScoringMap& m) { return m.at(rid).access_count; });
  }
  void refuse_inserts(const std::string& table, const std::string& when = "1") {
    db_->writer()->exec("CREATE TEMP TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                        " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }

  std::shared_ptr<VexlorDB> db_;
  RecallQuery query_;
  std::vector<RecallResult> served_;
};

TEST_F(BookkeepingTest, WritesEverythingInOneTransaction) {
  int commits = 0;
  sqlite3_commit_hook(db_->writer()->handle(), commit_hook, &commits);
  record_recall_bookkeeping(*db_, served_, query_, 3);
  sqlite3_commit_hook(db_->writer()->handle(), nullptr, nullptr);
  EXPECT_EQ(commits, 1);

  EXPECT_EQ(impressions(), 3);  // the repeated m1 keeps its first rank only
  EXPECT_EQ(count("SELECT rank FROM recall_impressions WHERE rid = 'm1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recall_impressions WHERE weight_generation = 3"), 3);
  // Each local memory once; the pack hit gets no entry.
  EXPECT_EQ(accesses("m1"), 1);
  EXPECT_EQ(accesses("m2"), 1);
  EXPECT_EQ(cached_accesses("m1"), 1);
  EXPECT_EQ(reinforce_entries(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE target_rid = 'pack-hit'"), 0);
  // Demand: the best similarity among the hits (not the first hit's score
  // nor its similarity) and the number of hits.
  EXPECT_EQ(count("SELECT count = 1 AND sum_top_score = 0.55 AND sum_results = 4 AND "
                  "namespace = 'default' AND query_norm = 'where is the launch plan' FROM "
                  "recall_demand"),
            1);
}

TEST_F(BookkeepingTest, SkipReinforceWritesNothing) {
  query_.skip_reinforce = true;
  const testing::WriteCounts before = testing::write_counts(*db_);
  record_recall_bookkeeping(*db_, served_, query_, 0);
  EXPECT_EQ(testing::write_counts(*db_), before);
  EXPECT_EQ(impressions(), 0);
  EXPECT_EQ(demand(), 0);
  EXPECT_EQ(accesses("m1"), 0);
}

TEST_F(BookkeepingTest, NoQueryTextNoDemand) {
  query_.query_text.reset();
  record_recall_bookkeeping(*db_, served_, query_, 0);
  EXPECT_EQ(impressions(), 3);
  EXPECT_EQ(demand(), 0);
}

TEST_F(BookkeepingTest, AFailingPartLeavesNoHalfAndTheOthersStay) {
  struct Case {
    const char* name;
    std::string table;
    std::string when;
    int64_t impressions, accesses, entries, demand;
  };
  const Case cases[] = {
      // The third impression row fails: the whole episode goes, not two rows.
      {"impressions", "recall_impressions", "NEW.rank = 2", 0, 1, 2, 1},
      // The second reinforcement's entry fails: the first one's row goes too.
      {"reinforcement", "oplog", "NEW.target_rid = 'm2'", 3, 0, 0, 1},
      {"demand", "recall_demand", "1", 3, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    refuse_inserts(c.table, c.when);
    ScopedLogCapture logs;
    record_recall_bookkeeping(*db_, served_, query_, 0);
    EXPECT_EQ(impressions(), c.impressions);
    EXPECT_EQ(accesses("m1"), c.accesses);
    EXPECT_EQ(cached_accesses("m1"), c.accesses);  // the cache follows what committed
    EXPECT_EQ(reinforce_entries(), c.entries);
    EXPECT_EQ(demand(), c.demand);
    ASSERT_EQ(logs.with_message("recall bookkeeping part dropped").size(), 1u);
  }
}

// One commit holds many recalls: a part of one that fails is dropped alone,
// and the recalls before and after it keep all of theirs.
TEST_F(BookkeepingTest, AFailingPartDropsOnlyItsOwnRecall) {
  refuse_inserts("recall_impressions", "NEW.rid = 'm2'");
  ScopedLogCapture logs;
  record_recall_bookkeeping(*db_, {hit("m1", 0.9)}, query_, 0);
  record_recall_bookkeeping(*db_, {hit("m2", 0.8)}, query_, 0);
  record_recall_bookkeeping(*db_, {hit("m1", 0.7)}, query_, 0);
  db_->flush_deferred();
  EXPECT_EQ(impressions(), 2);
  EXPECT_EQ(accesses("m1"), 2);
  EXPECT_EQ(accesses("m2"), 1);  // its reinforcement is a part of its own
  EXPECT_EQ(reinforce_entries(), 3);
  EXPECT_EQ(demand(), 3);
  EXPECT_EQ(logs.with_message("recall bookkeeping part dropped").size(), 1u);
}

// The background workers commit the queue in batches: once it holds a full
// batch, or once its oldest entry has waited long enough.
TEST(BookkeepingQueueTest, DueWhenABatchIsFullOrHasWaited) {
  using std::chrono::seconds;
  constexpr size_t kBatch = BookkeepingQueue::kCommitBatch;
  constexpr auto kDelay = BookkeepingQueue::kCommitDelay;
  BookkeepingQueue queue;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.due(now + seconds(60)));  // nothing queued
  queue.push(QueuedLabel{"m1", 0});
  EXPECT_FALSE(queue.due(now));
  EXPECT_TRUE(queue.due(now + 2 * kDelay));
  while (queue.push(QueuedLabel{"m1", 0}) < kBatch - 1) {
  }
  EXPECT_FALSE(queue.due(now));
  queue.push(QueuedLabel{"m1", 0});
  EXPECT_TRUE(queue.due(now));
  EXPECT_EQ(queue.take().size(), kBatch);
  EXPECT_FALSE(queue.due(now + seconds(60)));
  // The wait counts from the oldest entry of the new batch.
  const auto later = std::chrono::steady_clock::now();
  queue.push(QueuedLabel{"m2", 0});
  EXPECT_FALSE(queue.due(later));
}

// Queued bookkeeping never joins a transaction the host opened: it waits
// and commits once the host's transaction has ended, so the host's rollback
// takes none of it.
TEST_F(BookkeepingTest, AnOpenHostTransactionIsNotJoined) {
  db_->writer()->exec("BEGIN");
  record_recall_bookkeeping(*db_, served_, query_, 0);
  EXPECT_EQ(impressions(), 0);  // read inside the host's transaction
  db_->writer()->exec("ROLLBACK");
  EXPECT_EQ(impressions(), 3);
  EXPECT_EQ(accesses("m1"), 1);
  EXPECT_EQ(cached_accesses("m1"), 1);
}

// Entries a commit has taken count as pending until it has finished with
// them, so that a reader flushing the queue first waits for that commit.
TEST(BookkeepingQueueTest, PendingWhileTakenEntriesAreInFlight) {
  BookkeepingQueue queue;
  EXPECT_FALSE(queue.pending());
  queue.push(QueuedLabel{"m1", 0});
  std::vector<QueuedWrite> taken = queue.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(queue.pending());
  EXPECT_FALSE(queue.due(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  queue.finish(std::move(taken));
  EXPECT_FALSE(queue.pending());
}

// The queue stops at its bound: what finds it full is left out and
// counted, and the first of each run of such entries is logged once.
TEST(BookkeepingQueueTest, FullAtItsBound) {
  BookkeepingQueue queue;
  while (queue.has_room()) queue.push(QueuedLabel{"m1", 0});
  EXPECT_EQ(queue.take().size(), BookkeepingQueue::kMaxBacklog);
  EXPECT_TRUE(queue.has_room());  // taken: in flight, not queued
  EXPECT_EQ(queue.dropped(), 0u);
  EXPECT_TRUE(queue.note_dropped());
  EXPECT_FALSE(queue.note_dropped());
  queue.push(QueuedLabel{"m1", 0});
  EXPECT_TRUE(queue.note_dropped());  // a new run
  EXPECT_EQ(queue.dropped(), 3u);
}

// The writes leave the recall's path: nothing is written until something
// takes the writer (or flushes), and the cache has the reinforcement at once.
TEST_F(BookkeepingTest, QueuedUntilTheWriterIsTaken) {
  record_recall_bookkeeping(*db_, served_, query_, 0);
  EXPECT_EQ(cached_accesses("m1"), 1);
  {
    ConnectionGuard reader = db_->reader();
    Statement st = reader->prepare("SELECT COUNT(*) FROM recall_impressions");
    ASSERT_TRUE(st.step());
    // An in-memory database's reader is the writer's connection, taken
    // without flushing.
    EXPECT_EQ(st.column_int64(0), 0);
  }
  db_->flush_deferred();
  EXPECT_EQ(impressions(), 3);
  EXPECT_EQ(reinforce_entries(), 2);
}

// A bookkeeping commit changes no learned weights, so the weights the
// recalls cached stay in use after it; a commit that may have changed them,
// even one followed by bookkeeping commits, makes the next recall read them
// again.
TEST_F(BookkeepingTest, CachedWeightsOutliveBookkeepingCommitsOnly) {
  const LearnedWeights defaults = current_learned_weights(*db_);
  record_recall_bookkeeping(*db_, served_, query_, 0);
  const uint64_t before = db_->writes_committed();
  db_->flush_deferred();
  ASSERT_GT(db_->writes_committed(), before);
  ASSERT_EQ(impressions(), 3);
  const std::optional<RecallState::CachedWeights> kept = recall_state(*db_).cached_weights();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->commits, db_->writes_committed());

  LearnedWeights changed = defaults;
  changed.w_sim = defaults.w_sim / 2;
  changed.generation = defaults.generation + 1;
  save_learned_weights(*db_, changed);
  record_recall_bookkeeping(*db_, served_, query_, 0);
  db_->flush_deferred();
  const LearnedWeights now = current_learned_weights(*db_);
  EXPECT_EQ(now.w_sim, changed.w_sim);
  EXPECT_EQ(now.generation, changed.generation);
}

// The readers of a memory's row see the reinforcements recalls queued,
// without committing them (they used to read the row as it was before the
// recall).
TEST(BookkeepingFileTest, MemoryReadersSeeQueuedReinforcements) {
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("readers.db"), 8);
  store_memory(*db, {.rid = "m1"});
  const std::pair<const char*, std::function<int64_t()>> readers[] = {
      {"get", [&] { return memories::get(*db, "m1")->access_count; }},
      {"list_records",
       [&] { return memories::list_records(*db, {}, std::nullopt, 10, "asc").records.at(0).access_count; }},
  };
  int64_t accesses = 0;
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    record_recall_bookkeeping(*db, {hit("m1", 0.5)}, RecallQuery({1.0f}, 5), 0);
    EXPECT_EQ(read(), ++accesses);
  }
  db->flush_deferred();
  EXPECT_EQ(query_int(*db, "SELECT access_count FROM memories WHERE rid = 'm1'"), accesses);
  EXPECT_EQ(memories::get(*db, "m1")->access_count, accesses);
  db->close();
}

// Closing commits what is queued.
TEST(BookkeepingFileTest, CloseCommitsTheQueue) {
  testing::TempDir dir;
  const std::string path = dir.file("q.db");
  {
    auto db = VexlorDB::open(path, 8);
    store_memory(*db, {.rid = "m1"});
    RecallQuery query({1.0f}, 5);
    record_recall_bookkeeping(*db, {hit("m1", 0.5)}, query, 0);
    db->close();
  }
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM recall_impressions"), 1);
  EXPECT_EQ(query_int(*db, "SELECT access_count FROM memories WHERE rid = 'm1'"), 1);
}

// A reader that flushes the queue first (get, labels, knowledge gaps) while
// a background commit has taken the queue but not committed it waits for
// that commit: it used to find the queue empty and read without the
// entries (get() returned a recalled memory's access count from before the
// recall).
struct PausedCommit {
  std::promise<void> entered;
  std::shared_future<void> go;
};

void pause_commit(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* pause = static_cast<PausedCommit*>(sqlite3_user_data(ctx));
  pause->entered.set_value();
  pause->go.wait();
  sqlite3_result_null(ctx);
}

TEST(BookkeepingFileTest, AReaderFlushingFirstWaitsForACommitInFlight) {
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("in_flight.db"), 8);
  store_memory(*db, {.rid = "m1"});
  std::promise<void> go;
  PausedCommit pause{.entered = {}, .go = go.get_future().share()};
  {
    ConnectionGuard writer = db->writer();
    ASSERT_EQ(sqlite3_create_function(writer->handle(), "pause_commit", 0, SQLITE_UTF8, &pause,
                                      pause_commit, nullptr, nullptr),
              SQLITE_OK);
    writer->exec("CREATE TEMP TRIGGER pause BEFORE INSERT ON recall_impressions BEGIN "
                 "SELECT pause_commit(); END");
  }
  RecallQuery query({1.0f}, 5);
  record_recall_bookkeeping(*db, {hit("m1", 0.5)}, query, 0);
  std::thread background([&] { db->flush_deferred(); });
  pause.entered.get_future().wait();
  // The commit holds the taken entries: they are still pending.
  EXPECT_TRUE(recall_state(*db).bookkeeping.pending());
  go.set_value();
  db->flush_deferred();
  {
    ConnectionGuard reader = db->reader();
    Statement st = reader->prepare("SELECT access_count FROM memories WHERE rid = 'm1'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int64(0), 1);
  }
  background.join();
  EXPECT_FALSE(recall_state(*db).bookkeeping.pending());
  db->close();
}

// Recalls run on a thread of their own while the test holds the writer, as
// a long commit of the bookkeeping, or a large batch's transaction, would;
// on a file database and on an in-memory one (the parameter), whose
// readers share its memory files.
class BehindAHeldWriterTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(std::string(GetParam()) == ":memory:" ? GetParam() : dir_.file(GetParam()),
                         8);
    store_memory(*db_, {.rid = "m1", .embedding = testing::seeded_vector(8, 1)});
    held_.emplace(db_->writer());
  }
  void TearDown() override {
    held_.reset();
    if (recalls_.valid()) recalls_.wait();
    db_->close();
  }

  // Starts `n` recalls on another thread; done_ counts those that returned.
  void start_recalls(size_t n) {
    recalls_ = std::async(std::launch::async, [this, n] {
      const RecallQuery query(testing::seeded_vector(8, 1), 5);
      for (size_t i = 0; i < n; ++i) {
        if (recall(*db_, query).empty()) ADD_FAILURE() << "m1 not recalled";
        done_.fetch_add(1);
      }
    });
  }
  // Until the recalls have all returned or one of them took the writer
  // (counted before it would wait for it); a recall that waits for the
  // writer some other way fails the test after a minute instead of
  // hanging it (false).
  bool wait_for_recalls_or_a_writer_take(size_t n, uint64_t takes_before) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (done_.load() < n && ReadingPath::writer_takes() == takes_before) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << done_.load() << " of " << n << " recalls returned behind the writer";
        held_.reset();  // lets the stuck recalls end
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }
  int64_t impressions_on_held_writer() {
    Statement st = (*held_)->prepare("SELECT COUNT(*) FROM recall_impressions");
    EXPECT_TRUE(st.step());
    return st.column_int64(0);
  }
  void expect_committed(size_t recalls) {
    EXPECT_FALSE(recall_state(*db_).bookkeeping.pending());
    EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_impressions"),
              static_cast<int64_t>(recalls));
    EXPECT_EQ(query_int(*db_, "SELECT access_count FROM memories WHERE rid = 'm1'"),
              static_cast<int64_t>(recalls));
    // The cache holds what the row holds: the recalls left out did not
    // reinforce it either.
    EXPECT_EQ(db_->scoring_cache().with_read(
                  [&](const ScoringMap& m) { return m.at("m1").access_count; }),
              static_cast<int64_t>(recalls));
  }

  testing::TempDir dir_;
  std::shared_ptr<VexlorDB> db_;
  std::future<void> recalls_;
  std::atomic<size_t> done_{0};
  std::optional<ConnectionGuard> held_;  // released first, so the recalls can end
};

// A recall never takes the writer for its bookkeeping: neither to commit a
// long queue (it used to, when the writer was free) nor to wait for the
// writer when the queue reached its bound (it used to wait for the whole
// transaction of whoever held it). The recalls past the bound return too,
// leaving their bookkeeping out; the queued ones commit once the writer is
// free.
TEST_P(BehindAHeldWriterTest, RecallsNeverTakeTheWriter) {
  constexpr size_t kBound = BookkeepingQueue::kMaxBacklog;
  constexpr size_t kPast = 10;
  const uint64_t takes_before = ReadingPath::writer_takes();
  start_recalls(kBound + kPast);
  ASSERT_TRUE(wait_for_recalls_or_a_writer_take(kBound + kPast, takes_before));
  EXPECT_EQ(ReadingPath::writer_takes(), takes_before);
  EXPECT_EQ(done_.load(), kBound + kPast);
  EXPECT_EQ(impressions_on_held_writer(), 0);
  EXPECT_EQ(recall_state(*db_).bookkeeping.dropped(), kPast);
  held_.reset();
  recalls_.get();
  db_->flush_deferred();
  expect_committed(kBound);
  EXPECT_EQ(db_->stats(std::nullopt).recall_bookkeeping_dropped_since_boot, kPast);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, BehindAHeldWriterTest,
                         ::testing::Values("held.db", ":memory:"));

// The committed bookkeeping is this engine's own: following other engines
// afterwards finds nothing to reload (the reinforcement entries were taken
// for another engine's, and every recall reloaded the rows they name).
TEST(BookkeepingFileTest, OwnCommitsAreNotFollowedAsForeign) {
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("own.db"), 8);
  store_memory(*db, {.rid = "m1"});
  db->follow_other_engines();
  RecallQuery query({1.0f}, 5);
  record_recall_bookkeeping(*db, {hit("m1", 0.5)}, query, 0);
  db->flush_deferred();
  ASSERT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 1);
  const uint64_t version = db->scoring_cache().rows_version();
  db->follow_other_engines();
  EXPECT_EQ(db->scoring_cache().rows_version(), version);
  db->close();
}

TEST(BookkeepingEncryptedTest, NoQueryTextAtRestOrInLogs) {
  testing::TempDir dir;
  const std::string path = dir.file("enc.db");
  const std::string secret = "Zanzibar Launch Codeword";
  {
    auto db = VexlorDB::open_encrypted(path, 8, std::vector<uint8_t>(32, 7));
    store_memory(*db, {.rid = "m1"});
    RecallQuery query({1.0f}, 5);
    query.query_text = secret + "?";
    ScopedLogCapture logs;
    record_recall_bookkeeping(*db, {hit("m1", 0.2)}, query, 0);
    query.query_text = "  zanzibar launch   CODEWORD ";
    record_recall_bookkeeping(*db, {}, query, 0);
    for (const LogEvent& e : logs.events()) {
      for (const LogField& f : e.fields) EXPECT_EQ(f.value.find("anzibar"), std::string::npos);
    }

    // An encrypted database records no demand; impressions keep only the
    // query vector's hash.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM recall_demand"), 0);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM recall_impressions"), 1);
    EXPECT_TRUE(knowledge_gaps(*db, std::nullopt, 1, 1.0, 10).empty());
  }
  // No stored byte holds the query, in any letter case.
  for (const char* suffix : {"", "-wal"}) {
    std::string bytes = testing::read_file(path + suffix);
    for (char& ch : bytes) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(bytes.find("zanzibar launch"), std::string::npos) << suffix;
  }
}

}  // namespace
}  // namespace vexlordb::recall
