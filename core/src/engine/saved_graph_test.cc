#include "engine/saved_graph.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/compactor.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/rowid_ranges.h"

namespace vexlordb {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr size_t kDim = 16;
constexpr const char* kNotUsed =
    "saved vector graph not used; building the index from the stored rows";

std::string rid(size_t i) { return str_cat("mem-", 100000 + i); }

std::vector<float> vector_of(size_t i, uint64_t salt = 0) {
  std::mt19937_64 gen(i * 7919 + salt);
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(gen);
  return v;
}

// Rows written straight into the table, as another process would, with
// their embeddings sealed by `seal` when given.
// With a `rowid_step`, row i is stored at rowid (i + 1) * rowid_step.
void insert_rows(const std::string& path, size_t from, size_t to,
                 const EncryptionProvider* seal = nullptr, int64_t rowid_step = 0) {
  Connection c = Connection::open(path);
  c.exec("BEGIN");
  for (size_t i = from; i < to; ++i) {
    Blob bytes = serialize_f32(vector_of(i));
    if (seal != nullptr) bytes = seal->encrypt_bytes(bytes);
    const std::optional<int64_t> rowid =
        rowid_step == 0 ? std::nullopt
                        : std::optional<int64_t>(static_cast<int64_t>(i + 1) * rowid_step);
    c.execute(
        "INSERT INTO memories (rowid, rid, text, embedding, created_at, updated_at, "
        "last_access) VALUES (?1, ?2, 'text', ?3, 1.0, 1.0, 1.0)",
        rowid, rid(i), bytes);
  }
  c.exec("COMMIT");
}

std::string graph_of(const std::string& path) { return path + "-hnsw"; }

// A database of `n` rows whose graph is saved beside it.
std::string saved_database(TempDir& dir, const std::string& name, size_t n) {
  const std::string path = dir.file(name);
  { auto db = VexlorDB::open(path, kDim); }
  insert_rows(path, 0, n);
  {
    auto db = VexlorDB::open(path, kDim);
    db->log_op("test", std::nullopt, nlohmann::json::object());
    db->close();
  }
  EXPECT_TRUE(std::filesystem::exists(graph_of(path)));
  return path;
}

std::vector<std::vector<VectorHit>> answers(const DeltaIndex& index) {
  std::vector<std::vector<VectorHit>> out;
  for (size_t q = 0; q < 40; ++q) out.push_back(index.search(vector_of(q, 99), 10));
  return out;
}

bool saved_graph_refused(const ScopedLogCapture& logs) {
  return !logs.with_message(kNotUsed).empty();
}

// Every stored row is found by its own vector and nothing else is served.
void expect_serves_exactly(VexlorDB& db, const std::set<std::string>& live) {
  const DeltaIndex& index = *db.search_state()->delta;
  EXPECT_EQ(index.len(), live.size());
  for (const std::string& r : live) {
    const size_t i = std::stoul(r.substr(4)) - 100000;
    std::vector<float> v;
    {
      ConnectionGuard c = db.reader();
      Statement st = c->prepare("SELECT embedding FROM memories WHERE rid = ?1");
      st.bind(1, r);
      ASSERT_TRUE(st.step());
      v = deserialize_f32(st.column_blob(0));
    }
    const auto hits = index.search(v, 1);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].rid, r);
  }
  for (const auto& hits : answers(index)) {
    for (const VectorHit& h : hits) EXPECT_TRUE(live.count(h.rid)) << h.rid;
  }
}

std::set<std::string> rids(size_t from, size_t to) {
  std::set<std::string> out;
  for (size_t i = from; i < to; ++i) out.insert(rid(i));
  return out;
}

// A reopened database answers every query exactly as the index it saved,
// and rows written after the save are added as the live index would hold
// them: in the delta index, however small its capacity; only rows beyond
// what its list takes at once are linked into the graph.
TEST(SavedGraphOpenTest, ReopenAnswersAsTheSavedIndexWithRowsAddedSince) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  { auto db = VexlorDB::open(path, kDim); }
  insert_rows(path, 0, 600);

  std::shared_ptr<const HnswIndex> saved;
  std::vector<std::vector<VectorHit>> before;
  {
    auto db = VexlorDB::open(path, kDim);
    saved = db->search_state()->delta->cold();
    before = answers(*db->search_state()->delta);
    db->close();
  }
  {
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(logs));
    EXPECT_EQ(answers(*db->search_state()->delta), before);
    EXPECT_EQ(db->search_state()->delta->delta_len(), 0u);
    // Nothing changed: closing writes nothing.
    const auto written = std::filesystem::last_write_time(graph_of(path));
    db->close();
    EXPECT_EQ(std::filesystem::last_write_time(graph_of(path)), written);
  }

  insert_rows(path, 600, 640);
  {
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(logs));
    const auto& delta = *db->search_state()->delta;
    EXPECT_EQ(delta.delta_len(), 40u);
    // The saved graph with those rows in its delta, as a live index that
    // had them written would answer.
    auto live = DeltaIndex::from_cold_with_age(HnswIndex(*saved), 256, std::chrono::seconds(60));
    for (size_t i = 600; i < 640; ++i) live->append_inner(rid(i), vector_of(i), i, true);
    EXPECT_EQ(answers(delta), answers(*live));
    expect_serves_exactly(*db, rids(0, 640));
  }

  insert_rows(path, 640, 700);
  {
    ScopedEnv small_delta("VEXLORDB_DELTA_MAX", "16");
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(logs));
    EXPECT_EQ(db->search_state()->delta->delta_len(), 60u);
    EXPECT_EQ(db->search_state()->delta->cold()->live_count(), 640u);
    expect_serves_exactly(*db, rids(0, 700));
  }  // released: the close folds them and saves

  insert_rows(path, 700, 760);
  {
    Connection c = Connection::open(path, kOpenFlags);
    c.exec(kReaderPragmas);
    saved_graph::Expected expected;
    expected.database_id = VexlorDB::get_meta(c, "actor_id").value();
    expected.provenance = saved_graph::provenance_of(std::nullopt, kDim);
    saved_graph::OpenedIndex index = saved_graph::open_index(c, kDim, nullptr, expected, 16);
    EXPECT_FALSE(index.cold_is_saved);
    EXPECT_EQ(index.cold.live_count(), 744u);
    std::set<std::string> handed;
    for (const DeltaEntry& entry : index.delta_entries) handed.insert(entry.rid);
    EXPECT_EQ(handed, rids(744, 760));  // the latest; the others linked
    for (size_t i = 700; i < 744; ++i) {
      const auto hits = index.cold.search(vector_of(i), 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].rid, rid(i));
    }
  }
}

// The rids of the k nearest of rows [0, n) to `query`, by exact cosine
// distance.
std::vector<std::string> exact_nearest(std::span<const float> query, size_t n, size_t k) {
  std::vector<std::pair<double, std::string>> all;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<float> v = vector_of(i);
    double dot = 0, qq = 0, vv = 0;
    for (size_t d = 0; d < kDim; ++d) {
      dot += double{query[d]} * v[d];
      qq += double{query[d]} * query[d];
      vv += double{v[d]} * v[d];
    }
    all.emplace_back(1 - dot / std::sqrt(qq * vv), rid(i));
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
  return out;
}

// Every query is answered as an exact search over rows [0, n) would.
void expect_exact_answers(const DeltaIndex& index, size_t n) {
  for (size_t q = 0; q < 40; ++q) {
    const std::vector<float> query = vector_of(q, 99);
    std::vector<std::string> found;
    for (const VectorHit& h : index.search(query, 10)) found.push_back(h.rid);
    EXPECT_EQ(found, exact_nearest(query, n, 10)) << "query " << q;
  }
}

// Rows written after the saved graph (a fold a close left unfinished) do
// not hold up the open: they are searched exactly from the delta index
// while the compactor links them in the background, step by step, and the
// searches meanwhile answer as an exact search over every row. (Fewer than
// 200 rows: the graph's own search then visits every node, so it is exact
// too.) Once linked, the close keeps them all in the graph.
TEST(SavedGraphOpenTest, RowsAfterTheSavedGraphAreLinkedInTheBackground) {
  TempDir dir;
  const std::string path = saved_database(dir, "db.sqlite", 60);
  insert_rows(path, 60, 190);
  {
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(logs));
    auto delta = db->search_state()->delta;
    EXPECT_EQ(delta->delta_len(), 130u);
    EXPECT_TRUE(delta->is_saved_cold(delta->cold()));
    expect_exact_answers(*delta, 190);

    delta->set_fold_step(32);
    std::atomic<int> steps{0};
    delta->set_after_step_hook_for_testing([&] {
      ++steps;
      EXPECT_LT(delta->cold()->live_count(), 190u);
      expect_exact_answers(*delta, 190);
    });
    auto compactor = workers::spawn_compactor(db);
    EXPECT_TRUE(testing::eventually([&] {
      const DeltaIndex::Sizes s = delta->sizes();
      return s.list == 0 && s.sealed == 0 && s.cold == 190;
    }));
    compactor.stop();
    EXPECT_EQ(steps.load(), 4);  // 130 rids in steps of 32: four installed before the last
    expect_exact_answers(*delta, 190);
    db->close();
  }
  auto db = VexlorDB::open(path, kDim);
  EXPECT_EQ(db->search_state()->delta->delta_len(), 0u);
  EXPECT_EQ(db->search_state()->delta->cold()->live_count(), 190u);
}

// A checkpoint or a close while the compactor links rows in the background
// saves the index installed so far, which holds only what it has linked;
// the next open reads that graph and finds the other rows written after it.
// The close stops the linking between two steps.
TEST(SavedGraphOpenTest, CheckpointOrCloseDuringTheLinkingSavesWhatIsLinked) {
  TempDir dir;
  const std::string path = saved_database(dir, "db.sqlite", 60);
  insert_rows(path, 60, 1060);
  const std::string checkpoint = dir.file("checkpoint-hnsw");
  {
    auto db = VexlorDB::open(path, kDim);
    auto delta = db->search_state()->delta;
    ASSERT_EQ(delta->delta_len(), 1000u);
    delta->set_fold_step(32);
    auto stop = std::make_shared<workers::StopSignal>();
    std::atomic<int> steps{0};
    delta->set_after_step_hook_for_testing([&] {
      if (++steps > 1) return;
      // A checkpoint after the first step; then the close's stop request.
      EXPECT_TRUE(saved_graph::save(*db));
      std::filesystem::copy_file(graph_of(path), checkpoint);
      stop->request();
    });
    std::thread compactor([&] { workers::compactor_loop(db, stop); });
    compactor.join();
    // The step under way when the stop came was installed, and no other.
    EXPECT_EQ(steps.load(), 1);
    EXPECT_EQ(delta->cold()->live_count(), 124u);
    EXPECT_EQ(delta->delta_len(), 936u);
    db->close();  // folds one more step
  }
  for (const auto& [graph, linked] :
       std::vector<std::pair<std::string, size_t>>{{"", 156}, {checkpoint, 92}}) {
    if (!graph.empty()) {
      std::filesystem::copy_file(graph, graph_of(path),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(logs)) << linked;
    const DeltaIndex& delta = *db->search_state()->delta;
    EXPECT_TRUE(delta.is_saved_cold(delta.cold())) << linked;
    EXPECT_EQ(delta.cold()->live_count(), linked);
    EXPECT_EQ(delta.delta_len(), 1060 - linked);
    expect_serves_exactly(*db, rids(0, 1060));
  }
}

// A table spread over many rowids is read in ranges on several
// connections: cold and warm, with rows added since the save, the open
// serves exactly its rows and caches every one.
TEST(SavedGraphOpenTest, TableSpreadOverManyRowidsIsReadWhole) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  { auto db = VexlorDB::open(path, kDim); }
  const int64_t step = static_cast<int64_t>(kRowidsPerReader) / 8;
  insert_rows(path, 0, 200, nullptr, step);
  {
    auto db = VexlorDB::open(path, kDim);
    expect_serves_exactly(*db, rids(0, 200));
    EXPECT_EQ(db->scoring_cache().size(), 200u);
    db->close();
  }
  insert_rows(path, 200, 240, nullptr, step);
  {
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(logs));
    EXPECT_EQ(db->search_state()->delta->delta_len(), 40u);
    expect_serves_exactly(*db, rids(0, 240));
    EXPECT_EQ(db->scoring_cache().size(), 240u);
  }
}

// Each way a saved graph can fail to match: logged with the reason, and the
// index is built from the rows as without a file.
TEST(SavedGraphOpenTest, MismatchesFallBackToABuild) {
  TempDir dir;
  const std::string original = saved_database(dir, "original.sqlite", 50);
  const std::string other = saved_database(dir, "other.sqlite", 50);
  // Each case changes a copy of the original database and its graph.
  auto copy_of_original = [&](const std::string& name) {
    const std::string path = dir.file(name);
    std::filesystem::copy_file(original, path);
    std::filesystem::copy_file(graph_of(original), graph_of(path));
    return path;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::set<std::string> live;
  };
  auto edit_file = [](const std::string& path, const std::function<void(std::string&)>& fn) {
    std::string bytes = testing::read_file(graph_of(path));
    fn(bytes);
    testing::write_file(graph_of(path), bytes);
  };
  auto sql = [](const std::string& text) {
    return [text](const std::string& path) { Connection::open(path).exec(text); };
  };
  const std::vector<Case> cases = {
      {"checksum",
       [&](const std::string& p) { edit_file(p, [](std::string& b) { b[b.size() / 2] ^= 4; }); },
       rids(0, 50)},
      {"truncated",
       [&](const std::string& p) { edit_file(p, [](std::string& b) { b.resize(b.size() / 2); }); },
       rids(0, 50)},
      {"torn: new head, old tail",
       [&](const std::string& p) {
         edit_file(p, [](std::string& b) { std::fill(b.begin() + b.size() / 3, b.end(), '\0'); });
       },
       rids(0, 50)},
      {"another format",
       [&](const std::string& p) {
         edit_file(p, [](std::string& b) {
           b[8] = 2;  // the format version
           const uint64_t sum = XXH3_64bits(b.data(), b.size() - 8);
           std::memcpy(b.data() + b.size() - 8, &sum, 8);
         });
       },
       rids(0, 50)},
      {"another database's file",
       [&](const std::string& p) {
         std::filesystem::copy_file(graph_of(other), graph_of(p),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       rids(0, 50)},
      {"generation", sql("UPDATE meta SET value = '4' WHERE key = 'active_generation'"),
       rids(0, 50)},
      {"embedder identity",
       sql("INSERT OR REPLACE INTO meta (key, value) VALUES ('embedder_digest', 'd'), "
           "('embedder_dim', '16')"),
       rids(0, 50)},
      {"row removed",
       sql(str_cat("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '",
                   rid(7), "'")),
       [] {
         auto r = rids(0, 50);
         r.erase(rid(7));
         return r;
       }()},
      {"row changed",
       [](const std::string& p) {
         Connection c = Connection::open(p);
         c.execute("UPDATE memories SET embedding = ?1 WHERE rid = ?2",
                   serialize_f32(vector_of(1000)), rid(9));
       },
       rids(0, 50)},
      {"operation log shorter than at the save", sql("DELETE FROM oplog"), rids(0, 50)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = copy_of_original(str_cat("db", i, ".sqlite"));
    c.change(path);
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    const auto refused = logs.with_message(kNotUsed);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(*refused[0].field("path"), graph_of(path));
    EXPECT_FALSE(refused[0].field("reason")->empty());
    EXPECT_EQ(refused[0].level, LogLevel::Info);
    expect_serves_exactly(*db, c.live);
    // The close keeps the rebuilt index; the next open takes it.
    db->close();
    db.reset();
    ScopedLogCapture again;
    auto reopened = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(again));
  }
}

// An encrypted database keeps its graph sealed: no rid and no vector in the
// clear, and it loads only under the database's key.
TEST(SavedGraphOpenTest, EncryptedDatabaseSealsItsGraph) {
  TempDir dir;
  const std::string path = dir.file("sealed.sqlite");
  std::vector<uint8_t> key(32, 7);
  {
    auto db = VexlorDB::open_encrypted(path, kDim, key);
    insert_rows(path, 0, 80, db->encryption());
  }
  std::vector<std::vector<VectorHit>> before;
  {
    auto db = VexlorDB::open_encrypted(path, kDim, key);
    db->search_state()->delta->compact();  // the rows were added after an empty graph
    before = answers(*db->search_state()->delta);
    db->close();
  }
  const std::string file = testing::read_file(graph_of(path));
  EXPECT_EQ(file.find(rid(3)), std::string::npos);
  const Blob v = serialize_f32(vector_of(3));
  EXPECT_EQ(file.find(std::string(v.begin(), v.begin() + 16)), std::string::npos);

  ScopedLogCapture logs;
  auto db = VexlorDB::open_encrypted(path, kDim, key);
  EXPECT_FALSE(saved_graph_refused(logs));
  EXPECT_EQ(answers(*db->search_state()->delta), before);
}

// The graph file is the database's own, as its -wal and -shm are: it has
// the database file's permission bits whatever the umask.
TEST(SavedGraphOpenTest, TheGraphFileHasTheDatabaseFilesMode) {
  TempDir dir;
  const mode_t umask_before = ::umask(022);
  const std::string path = saved_database(dir, "private.sqlite", 50);
  size_t rows = 50;
  for (const mode_t mode : {0600, 0640, 0604}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    insert_rows(path, rows, rows + 10);  // so that the next close saves again
    rows += 10;
    {
      auto db = VexlorDB::open(path, kDim);
      db->close();
    }
    struct stat st;
    ASSERT_EQ(::stat(graph_of(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
  ::umask(umask_before);
}

// A process killed at any moment while it writes the graph leaves the old
// file or a whole new one (never a torn one), and the next open is right.
TEST(SavedGraphOpenTest, KilledWhileWritingLeavesAWholeFile) {
  TempDir dir;
  const std::string path = saved_database(dir, "killed.sqlite", 2000);
  std::mt19937 gen(5);
  // Rounds until three kills landed while a file was being written (a
  // temporary file was left behind).
  int mid_write = 0;
  for (int round = 0; round < 12 && mid_write < 3; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      try {
        auto db = VexlorDB::open(path, kDim);
        for (bool first = true;; first = false) {
          db->search_state()->delta->note_saved_cold(nullptr);
          saved_graph::save(*db);
          if (first) (void)!write(ready[1], "r", 1);
        }
      } catch (...) {
      }
      _exit(1);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // saving in a loop from now on
    close(ready[0]);
    const std::string temporary = graph_of(path) + ".tmp";
    if (round % 2 == 1) {
      // Every other round aims at the write itself: the first save renamed
      // its temporary file away, so the next one to appear is a save under
      // way. Timing alone may never land there on a slow build.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!std::filesystem::exists(temporary) &&
             std::chrono::steady_clock::now() < deadline) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(gen() % 300));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(gen() % 20000));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    if (std::filesystem::exists(temporary)) ++mid_write;
    ASSERT_TRUE(std::filesystem::exists(graph_of(path)));
    const std::string bytes = testing::read_file(graph_of(path));
    EXPECT_NO_THROW(SavedGraph::decode(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), nullptr, kDim,
        1));
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, kDim);
    EXPECT_FALSE(saved_graph_refused(logs)) << "round " << round;
    EXPECT_EQ(db->search_state()->delta->len(), 2000u);
  }
  EXPECT_GT(mid_write, 0);
}

// After a compaction the compactor keeps the graph beside the database,
// once its interval has passed.
TEST(SavedGraphOpenTest, CompactorCheckpointSavesTheGraph) {
  TempDir dir;
  const std::string path = saved_database(dir, "checkpoint.sqlite", 100);
  saved_graph::set_checkpoint_interval_for_testing(std::chrono::milliseconds(0));
  ScopedEnv small_delta("VEXLORDB_DELTA_MAX", "16");
  auto db = VexlorDB::open(path, kDim);
  auto compactor = workers::spawn_compactor(db);
  insert_rows(path, 100, 110);
  auto delta = db->search_state()->delta;
  for (size_t i = 100; i < 110; ++i) {
    delta->append_inner(rid(i), vector_of(i), db->next_delta_seq(), true);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint64_t saved_count = 0;
  while (std::chrono::steady_clock::now() < deadline && saved_count != 110) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string bytes = testing::read_file(graph_of(path));
    try {
      saved_count = SavedGraph::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 bytes.size()),
                                       nullptr, kDim, 1)
                        .record()
                        .indexed_count;
    } catch (const SavedGraphRejected&) {
    }
  }
  saved_graph::set_checkpoint_interval_for_testing(
      saved_graph::CheckpointPolicy::kCheckpointInterval);
  EXPECT_EQ(saved_count, 110u);
  compactor.stop();
}

TEST(SavedGraphOpenTest, InMemoryDatabasesKeepNoGraph) {
  auto db = VexlorDB::open(":memory:", kDim);
  ConnectionGuard c = db->reader();
  EXPECT_EQ(saved_graph::path_for(*c), "");
}

}  // namespace
}  // namespace vexlordb
