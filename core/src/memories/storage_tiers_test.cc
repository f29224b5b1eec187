/*
 * Tests keep_score, archive, hydrate and evict against in-memory databases, comparing three views
 * of a memory after each move: its row, its operation-log entries and what the delta index finds.
 * The tier tests run on both a clear and an encrypted database, while those for backpressure and
 * eviction use a clear one. Small helpers read the row through the writer and the index through
 * the current search state, so a disagreement between the two shows up directly. Failures are
 * provoked by a trigger on the log, a vector of the wrong dimension and a full delta list.
 */
#include "memories/storage_tiers.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compression.h"
#include "base/test_util.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb {
namespace {

using ::testing::ElementsAre;
using testing::query_int;
using testing::StoredMemory;
using testing::store_memory;

constexpr size_t kDim = 4;

std::shared_ptr<VexlorDB> open_db(bool encrypted) {
  // An in-memory database starts empty, so tests can expect exact log and row counts.
  if (!encrypted) return VexlorDB::open(":memory:", kDim);
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return VexlorDB::open_encrypted(":memory:", kDim, key);
}

// Distinct directions, so each rid is its own nearest neighbour.
std::vector<float> axis(size_t i, float scale = 1.0f) {
  std::vector<float> v(kDim, 0.01f);
  // Indices wrap at kDim, so axis(1) and axis(5) peak in the same component and differ only
  // through `scale`.
  v[i % kDim] = scale;
  return v;
}

// Gives nullopt both for a missing row and for a NULL embedding. A test that needs to tell them
// apart must also look at another column.
std::optional<Blob> stored_blob(VexlorDB& db, const std::string& rid) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT embedding FROM memories WHERE rid = ?1");
  st.bind(1, rid);
  if (!st.step()) return std::nullopt;
  return st.column_opt_blob(0);
}

// The stored embedding with the seal taken off.
Blob plain_blob(VexlorDB& db, const std::string& rid) {
  // value() throws when there is no embedding, so use this only for rows known to have one.
  return decrypt_embedding(db.encryption(), stored_blob(db, rid).value());
}

// Returns the first column of the first row. The two markers keep a missing row and a NULL apart
// from real text in a failed comparison.
std::string text_of(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(sql);
  if (!st.step()) return "<no row>";
  return st.column_opt_text(0).value_or("<null>");
}

double updated_at(VexlorDB& db, const std::string& rid) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT updated_at FROM memories WHERE rid = ?1");
  st.bind(1, rid);
  if (!st.step()) return -1;
  return st.column_double(0);
}

std::string tier(VexlorDB& db, const std::string& rid) {
  return text_of(db, "SELECT storage_tier FROM memories WHERE rid = '" + rid + "'");
}

// Asks for 50 hits, far more than the records in the tests that use it, so a miss means the memory
// is hidden and not merely outranked.
bool searchable(VexlorDB& db, const std::string& rid, std::span<const float> query) {
  for (const VectorHit& hit : db.search_state()->delta->search(query, 50)) {
    if (hit.rid == rid) return true;
  }
  return false;
}

int64_t log_entries(VexlorDB& db, const std::string& type) {
  return query_int(db, "SELECT COUNT(*) FROM oplog WHERE op_type = '" + type + "'");
}

// A cold row written directly: the fixture stores no embedding, the cold
// form is put in afterwards.
void store_cold(VexlorDB& db, const std::string& rid, std::span<const float> vector,
                const std::string& status = "active") {
  store_memory(db, {.rid = rid, .status = status, .tier = "cold"});
  // Built in the same order as archive_one does it, compressed and then sealed, so hydrate can
  // read it.
  const Blob cold = encrypt_embedding(db.encryption(), compress_embedding(vector));
  db.write([&](Connection& c) {
    // Writes the row alone, with no log entry and no index entry, so log counts and the delta
    // length start from a known state.
    c.execute("UPDATE memories SET embedding = ?1 WHERE rid = ?2", cold, rid);
  });
}

TEST(KeepScoreTest, Terms) {
  // A fixed time makes every age in the table exact, whatever the clock says.
  const double now = 1'000'000'000.0;
  struct Case {
    const char* what;
    memories::KeepScoreInputs row;
    double expected;
  };
  // A memory created at `now` has a recency term of 0.4, the base of most expected values: 0.4 +
  // 0.6 = 1.0 with full decay, 0.4 + 0.3 after one half-life, 0.4 + 0.5 = 0.9 with full access.
  // Cases that leave half_life out get its default of 0 and so no decay term.
  const Case cases[] = {
      {"made and read now, never accessed",
       {.importance = 1.0, .half_life = 3600, .last_access = now, .created_at = now}, 1.0},
      {"one half-life since the last access",
       {.importance = 1.0, .half_life = 3600, .last_access = now - 3600, .created_at = now},
       0.4 + 0.3},
      {"no decay term without a positive half-life",
       {.importance = 1.0, .half_life = 0, .last_access = now, .created_at = now}, 0.4},
      {"negative half-life", {.importance = 1.0, .half_life = -5, .created_at = now}, 0.4},
      {"a week old", {.created_at = now - 604800}, 0.4 * std::exp(-1.0)},
      {"20 accesses give the full access term", {.created_at = now, .access_count = 20}, 0.9},
      {"more than 20 give no more", {.created_at = now, .access_count = 1000}, 0.9},
      {"one access", {.created_at = now, .access_count = 1},
       0.4 + 0.5 * std::log(2.0) / std::log(21.0)},
      {"a negative count counts as none", {.created_at = now, .access_count = -3}, 0.4},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(memories::keep_score(c.row, now), c.expected, 1e-12) << c.what;
  }
}

// The parameter chooses an encrypted database when true. Each test gets a new one from SetUp, so
// nothing carries over between tests.
class StorageTiersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { db_ = open_db(GetParam()); }
  std::shared_ptr<VexlorDB> db_;
};

INSTANTIATE_TEST_SUITE_P(Encryption, StorageTiersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Clear"; });

TEST_P(StorageTiersTest, ArchiveAndHydrateKeepTheVectorBitForBit) {
  // Values whose bits a careless conversion would change.
  const std::vector<float> odd = {-0.0f, std::numeric_limits<float>::denorm_min(), 0.1f,
                                  123.456f};
  store_memory(*db_, {.rid = "odd", .embedding = odd});
  store_memory(*db_, {.rid = "other", .embedding = axis(1)});
  const Blob original = plain_blob(*db_, "odd");
  // Fixes the hot form first: unsealed, the stored bytes are the plain serialized floats.
  ASSERT_EQ(original, serialize_f32(odd));
  ASSERT_TRUE(searchable(*db_, "odd", odd));

  ASSERT_TRUE(memories::archive(*db_, "odd"));
  EXPECT_EQ(tier(*db_, "odd"), "cold");
  const Blob cold = plain_blob(*db_, "odd");
  EXPECT_TRUE(is_zstd_frame(cold));
  // Compares bytes and not floats, because -0.0f == 0.0f would hide a lost sign.
  EXPECT_EQ(serialize_f32(decompress_embedding(cold)), original);
  if (GetParam()) {
    // Sealed: the stored value is not the zstd frame itself.
    EXPECT_FALSE(is_zstd_frame(stored_blob(*db_, "odd").value()));
  }
  EXPECT_FALSE(searchable(*db_, "odd", odd));  // hidden at once
  // The tombstone must hide only its own rid.
  EXPECT_TRUE(searchable(*db_, "other", axis(1)));

  ASSERT_TRUE(memories::hydrate(*db_, "odd"));
  EXPECT_EQ(tier(*db_, "odd"), "hot");
  EXPECT_EQ(plain_blob(*db_, "odd"), original);
  EXPECT_TRUE(searchable(*db_, "odd", odd));  // found again without a compaction

  EXPECT_EQ(log_entries(*db_, "archive"), 1);
  EXPECT_EQ(log_entries(*db_, "hydrate"), 1);
}

TEST_P(StorageTiersTest, EachMoveLogsItsRidAndTime) {
  store_memory(*db_, {.rid = "r", .embedding = axis(0)});
  ASSERT_TRUE(memories::archive(*db_, "r"));
  // Read between the two moves, because hydrate overwrites the time that archive stored.
  const double archived_at = updated_at(*db_, "r");
  ASSERT_TRUE(memories::hydrate(*db_, "r"));
  const double hydrated_at = updated_at(*db_, "r");

  ConnectionGuard c = db_->writer();
  // Ordered by hlc, so the rows come back in the order the moves were logged.
  Statement st = c->prepare(
      "SELECT op_type, target_rid, payload, applied, embedding_hash IS NULL FROM oplog ORDER BY "
      "hlc");
  std::vector<std::string> seen;
  while (st.step()) {
    const nlohmann::json payload = nlohmann::json::parse(st.column_text(2));
    EXPECT_EQ(st.column_text(1), "r");
    // Exactly two keys, so a field added to the payload fails here.
    EXPECT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload.at("rid"), "r");
    EXPECT_EQ(st.column_int64(3), 1);
    EXPECT_EQ(st.column_int64(4), 1);
    const double at = payload.at("updated_at").get<double>();
    // An exact comparison: the time in the payload must be the very double stored in the row, even
    // after its trip through JSON.
    EXPECT_EQ(at, st.column_text(0) == "archive" ? archived_at : hydrated_at);
    seen.push_back(st.column_text(0));
  }
  EXPECT_THAT(seen, ElementsAre("archive", "hydrate"));
}

TEST_P(StorageTiersTest, RepeatedMovesKeepTheIndexInStep) {
  store_memory(*db_, {.rid = "r", .embedding = axis(2)});
  // Several rounds, because each hydrate has to win over the tombstone left by the archive before
  // it, and each archive over the vector published last.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(memories::archive(*db_, "r"));
    EXPECT_FALSE(searchable(*db_, "r", axis(2))) << round;
    ASSERT_TRUE(memories::hydrate(*db_, "r"));
    EXPECT_TRUE(searchable(*db_, "r", axis(2))) << round;
  }
  // The index rebuilt from the rows agrees with the delta's view.
  EXPECT_EQ(db_->rebuild_vec_index(), 1u);
  EXPECT_TRUE(searchable(*db_, "r", axis(2)));
}

TEST_P(StorageTiersTest, OnlyActiveHotRecordsArchiveAndOnlyColdOnesHydrate) {
  store_memory(*db_, {.rid = "hot", .embedding = axis(0)});
  store_memory(*db_, {.rid = "consolidated", .status = "consolidated", .embedding = axis(1)});
  store_memory(*db_, {.rid = "forgotten", .status = "tombstoned", .embedding = axis(2)});
  store_cold(*db_, "cold", axis(3));

  EXPECT_FALSE(memories::archive(*db_, "consolidated"));
  EXPECT_FALSE(memories::archive(*db_, "forgotten"));
  EXPECT_FALSE(memories::archive(*db_, "cold"));
  EXPECT_FALSE(memories::archive(*db_, "unknown"));
  EXPECT_FALSE(memories::hydrate(*db_, "hot"));
  EXPECT_FALSE(memories::hydrate(*db_, "unknown"));
  // A refused move must leave no log entry, and the rows written by the helpers add none.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), 0);
  // The one cold row is the one stored that way, so no refused archive changed a tier.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE storage_tier = 'cold'"), 1);

  // A cold record comes back whatever its status; the archive of a cold one
  // was refused above, and hydrating it works.
  EXPECT_TRUE(memories::hydrate(*db_, "cold"));
  EXPECT_TRUE(searchable(*db_, "cold", axis(3)));
}

TEST_P(StorageTiersTest, HydrateGivesOnlyLiveRecordsAVector) {
  store_cold(*db_, "forgotten", axis(0), "tombstoned");
  store_cold(*db_, "consolidated", axis(1), "consolidated");
  // Taken before the move, to show below that a forgotten record adds no entry at all and not
  // merely a hidden one.
  const size_t entries_before = db_->search_state()->delta->delta_len();

  ASSERT_TRUE(memories::hydrate(*db_, "forgotten"));
  EXPECT_EQ(tier(*db_, "forgotten"), "hot");
  // The embedding is still restored to its hot form, although the record stays out of the index.
  EXPECT_EQ(serialize_f32(axis(0)), plain_blob(*db_, "forgotten"));
  EXPECT_FALSE(searchable(*db_, "forgotten", axis(0)));
  EXPECT_EQ(db_->search_state()->delta->delta_len(), entries_before);

  ASSERT_TRUE(memories::hydrate(*db_, "consolidated"));
  EXPECT_TRUE(searchable(*db_, "consolidated", axis(1)));
}

TEST_P(StorageTiersTest, ArchiveOfARecordWithoutEmbeddingIsRefused) {
  store_memory(*db_, {.rid = "bare"});  // hot, active, no embedding
  EXPECT_EQ(testing::error_text([&] { memories::archive(*db_, "bare"); }),
            "invalid input: memory bare has no stored embedding; there is nothing to archive");
  // The refusal comes before any write, so the tier and the log are as they were.
  EXPECT_EQ(tier(*db_, "bare"), "hot");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST_P(StorageTiersTest, HydrateOfAColdRowWithoutEmbeddingOnlyChangesTier) {
  store_memory(*db_, {.rid = "bare", .tier = "cold"});
  ASSERT_TRUE(memories::hydrate(*db_, "bare"));
  EXPECT_EQ(tier(*db_, "bare"), "hot");
  // The tier check above has shown that the row exists, so an empty result here means a NULL
  // embedding.
  EXPECT_EQ(stored_blob(*db_, "bare"), std::nullopt);
  EXPECT_EQ(log_entries(*db_, "hydrate"), 1);
}

// A failed log append rolls the tier change back with it, and the index is
// left as the row is.
TEST_P(StorageTiersTest, AMoveWhoseLogEntryFailsChangesNothing) {
  store_memory(*db_, {.rid = "hot", .embedding = axis(0)});
  store_cold(*db_, "cold", axis(1));
  // These are the raw stored bytes, still sealed in the encrypted run, so the comparison below
  // covers the column exactly as stored.
  const Blob hot_before = stored_blob(*db_, "hot").value();
  const Blob cold_before = stored_blob(*db_, "cold").value();
  {
    ConnectionGuard c = db_->writer();
    // A temporary trigger belongs to the connection that creates it, so it is made on the writer.
    // The log entry is inserted after the row's UPDATE, so the abort strikes when the tier has
    // already changed and the rollback has something to undo.
    c->exec(
        "CREATE TEMP TRIGGER refuse_log BEFORE INSERT ON oplog BEGIN SELECT RAISE(ABORT, "
        "'log refused'); END");
  }
  EXPECT_THAT(testing::error_text([&] { memories::archive(*db_, "hot"); }),
              ::testing::HasSubstr("log refused"));
  EXPECT_THAT(testing::error_text([&] { memories::hydrate(*db_, "cold"); }),
              ::testing::HasSubstr("log refused"));

  EXPECT_EQ(tier(*db_, "hot"), "hot");
  EXPECT_EQ(stored_blob(*db_, "hot"), hot_before);
  EXPECT_TRUE(searchable(*db_, "hot", axis(0)));
  EXPECT_EQ(tier(*db_, "cold"), "cold");
  EXPECT_EQ(stored_blob(*db_, "cold"), cold_before);
  EXPECT_FALSE(searchable(*db_, "cold", axis(1)));
  // A search would not show an entry that was staged but never published, so the entries
  // themselves are examined for one left behind.
  for (const DeltaEntry& e : db_->search_state()->delta->entries()) EXPECT_NE(e.rid, "cold");
}

TEST_P(StorageTiersTest, HydrateRefusedByTheIndexLeavesTheRecordCold) {
  // A vector of another dimension cannot enter the index.
  const std::vector<float> wrong(kDim + 1, 0.5f);
  // Goes straight into the row, so a vector of five floats can be stored although the index takes
  // four.
  store_cold(*db_, "wrong", wrong);
  const Blob before = stored_blob(*db_, "wrong").value();
  EXPECT_THAT(testing::error_text([&] { memories::hydrate(*db_, "wrong"); }),
              ::testing::HasSubstr("embedding dimension mismatch"));
  EXPECT_EQ(tier(*db_, "wrong"), "cold");
  EXPECT_EQ(stored_blob(*db_, "wrong"), before);
  // The vector is refused while being staged, before the UPDATE and the log entry.
  EXPECT_EQ(log_entries(*db_, "hydrate"), 0);
}

// An archive and a hydrate of one rid racing: whichever committed last, the
// index agrees with the row.
TEST_P(StorageTiersTest, RacingMovesLeaveTheIndexAsTheRowSays) {
  store_memory(*db_, {.rid = "r", .embedding = axis(1)});
  for (int round = 0; round < 100; ++round) {
    // The last round may have ended cold. Each round has to start hot so that the archiver has
    // something to move.
    if (tier(*db_, "r") == "cold") {
      ASSERT_TRUE(memories::hydrate(*db_, "r"));
    }
    std::atomic<int> ready{0};
    // Each thread counts itself in and waits for the other, so that the moves overlap instead of
    // running one after the other.
    auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread archiver([&] {
      start_together();
      memories::archive(*db_, "r");
    });
    std::thread hydrator([&] {
      start_together();
      // Attempts made before the archive commits find a hot row and return false. Repeating the
      // call gives one of them a chance to land right behind the commit, where a late tombstone
      // would hide the vector again.
      for (int i = 0; i < 20; ++i) memories::hydrate(*db_, "r");
    });
    // Both threads are joined before the assertion, because it can leave the function and
    // destroying a joinable std::thread ends the program.
    archiver.join();
    hydrator.join();
    const bool hot = tier(*db_, "r") == "hot";
    // Either tier is a valid end of the round. What must hold is that the vector is found exactly
    // when the row is hot.
    ASSERT_EQ(searchable(*db_, "r", axis(1)), hot) << "round " << round;
  }
}

TEST(StorageTiersBackpressureTest, AFullDeltaListLeavesTheRecordCold) {
  auto db = open_db(false);
  // The limit is two entries. The cold row adds none, so the two hot memories below fill the list.
  testing::bound_delta_index(*db, 2);
  store_cold(*db, "cold", axis(0));
  store_memory(*db, {.rid = "a", .embedding = axis(1)});
  store_memory(*db, {.rid = "b", .embedding = axis(2)});  // the list is full

  try {
    memories::hydrate(*db, "cold");
    FAIL() << "hydrate went through a full delta list";
  } catch (const VexlorDbError& e) {
    // The kind is checked and not just the throw, because a caller can retry after backpressure,
    // as the end of this test does.
    EXPECT_EQ(e.kind(), ErrorKind::Backpressure);
  }
  EXPECT_EQ(tier(*db, "cold"), "cold");
  EXPECT_EQ(log_entries(*db, "hydrate"), 0);

  // Once the list is folded away the same call goes through.
  db->search_state()->delta->compact();
  // The failed attempt must have left nothing behind that would block this one.
  EXPECT_TRUE(memories::hydrate(*db, "cold"));
  EXPECT_TRUE(searchable(*db, "cold", axis(0)));
}

class EvictTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_db(false); }

  // Ten active hot records whose keep scores rank by importance; stored out
  // of score order.
  void store_ten() {
    // Shuffled, so that returning rows in stored order could not pass for sorting by score.
    const int order[] = {5, 2, 9, 0, 7, 3, 8, 1, 6, 4};
    for (int i : order) {
      std::string rid = "r";
      rid += std::to_string(i);
      store_memory(*db_, {.rid = rid,
                          .importance = 0.1 * (i + 1),
                          .embedding = axis(static_cast<size_t>(i), 1.0f + i)});
    }
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(EvictTest, ArchivesTheLowestKeepScoresFirst) {
  store_ten();
  store_memory(*db_, {.rid = "consolidated", .importance = 0.0, .status = "consolidated",
                      .embedding = axis(0)});  // not counted, never evicted
  // Ten active hot records against a limit of 7 leave an excess of 3. Were the consolidated one
  // counted, the excess would be 4 and r3 would go too.
  EXPECT_THAT(memories::evict(*db_, 7), ElementsAre("r0", "r1", "r2"));
  for (const char* rid : {"r0", "r1", "r2"}) EXPECT_EQ(tier(*db_, rid), "cold") << rid;
  EXPECT_EQ(tier(*db_, "r3"), "hot");
  EXPECT_EQ(tier(*db_, "consolidated"), "hot");
  EXPECT_EQ(log_entries(*db_, "archive"), 3);
}

TEST_F(EvictTest, NothingToDoAtOrUnderTheLimit) {
  store_ten();
  EXPECT_TRUE(memories::evict(*db_, 10).empty());
  // The largest limit catches a signed comparison, in which it would turn into -1 and make every
  // count look too high.
  EXPECT_TRUE(memories::evict(*db_, std::numeric_limits<uint64_t>::max()).empty());
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), 0);
  // A limit of 0 on an empty database: there is no active hot memory, so the call returns before
  // scoring.
  EXPECT_TRUE(memories::evict(*VexlorDB::open(":memory:", kDim), 0).empty());
}

TEST_F(EvictTest, ARecordWithoutEmbeddingIsSkipped) {
  store_ten();
  // The lowest score of all, and nothing to archive.
  store_memory(*db_, {.rid = "bare", .importance = 0.0});
  // Eleven are counted and 8 allowed, so the candidates are bare, r0 and r1. The skipped one uses
  // up its place, which is why r2 stays hot and nine remain.
  EXPECT_THAT(memories::evict(*db_, 8), ElementsAre("r0", "r1"));
  EXPECT_EQ(tier(*db_, "bare"), "hot");
  EXPECT_EQ(tier(*db_, "r2"), "hot");
}

TEST_F(EvictTest, EqualScoresKeepTheirStoredOrder) {
  const double now = 1'700'000'000.0;
  for (const char* rid : {"c", "a", "b"}) {
    // The same creation time and otherwise the same fields give equal scores.
    store_memory(*db_, {.rid = rid, .embedding = axis(0), .created_at = now});
  }
  // Two of the three must go. The stored order c, a, b is not alphabetical, so a tie broken by rid
  // would give a and b instead.
  EXPECT_THAT(memories::evict(*db_, 1), ElementsAre("c", "a"));
}

}  // namespace
}  // namespace vexlordb
