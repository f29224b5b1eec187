/*
 * Checks how the vector index is rebuilt from rows of the memories table and how stored embeddings
 * are read back by rid. The tests write rows with plain SQL through the writer, so the index knows
 * nothing of them until rebuild_vec_index() scans the table. They then look rids up in the cold
 * index, reached through search_state()->delta, or compare the bytes that
 * read_embeddings_for_rids() returns. The writer guard sits in a block of its own, so it is given
 * back before the rebuild, which takes the writer itself.
 */
#include <gtest/gtest.h>

#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "vector/vector_test_support.h"

namespace vexlordb {
namespace {

// The default status and tier pass the rebuild's filter, so a test that wants a row left out
// changes just one of them. A nullopt embedding leaves the column NULL.
void insert_row(Connection& c, const std::string& rid, const std::optional<Blob>& embedding,
                const char* status = "active", const char* tier = "hot") {
  c.execute(
      "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
      "last_access, embedding, consolidation_status, storage_tier) VALUES (?1, 'e', 't', 0, 0, "
      "0.5, 1, 0, ?2, ?3, ?4)",
      rid, embedding, status, tier);
}

// The axis must be below dim. Vectors of different axes are orthogonal, so no two rows of a test
// look alike.
std::vector<float> unit(size_t dim, size_t axis) {
  std::vector<float> v(dim, 0.0f);
  v[axis] = 1.0f;
  return v;
}

TEST(DurableEmbeddingsTest, BuildTakesOnlyHotActiveOrConsolidatedRowsOfTheRightLength) {
  auto db = VexlorDB::open(":memory:", 4);
  {
    ConnectionGuard c = db->writer();
    insert_row(*c, "active", serialize_f32(unit(4, 0)));
    insert_row(*c, "consolidated", serialize_f32(unit(4, 1)), "consolidated");
    insert_row(*c, "tombstoned", serialize_f32(unit(4, 2)), "tombstoned");
    insert_row(*c, "cold", serialize_f32(unit(4, 3)), "active", "cold");
    // Four floats take 16 bytes, and two more make 18. The row must still decode to four elements,
    // the incomplete fifth being dropped.
    Blob trailing = serialize_f32(unit(4, 2));
    trailing.push_back(7);
    trailing.push_back(7);
    insert_row(*c, "trailing", trailing);
    // Three floats decode without error, but 3 is not the index's dimension of 4, so the row is
    // left out without being marked damaged.
    insert_row(*c, "short", serialize_f32(std::vector<float>(3, 1.0f)));
    insert_row(*c, "compressed", compress_embedding(unit(4, 3)));
    insert_row(*c, "none", std::nullopt);
  }
  EXPECT_EQ(db->rebuild_vec_index(), 4u);
  auto cold = db->search_state()->delta->cold();
  for (const char* rid : {"active", "consolidated", "trailing", "compressed"}) {
    EXPECT_TRUE(cold->slot_of(rid)) << rid;
  }
  for (const char* rid : {"tombstoned", "cold", "short", "none"}) {
    EXPECT_FALSE(cold->slot_of(rid)) << rid;
  }
}

// Enough rows for the build to link most of them on several threads: every
// stored vector finds its own row.
TEST(DurableEmbeddingsTest, LargeBuildFindsEveryRow) {
  const size_t n = 2000, dim = 16;
  const auto data = testing_support::random_vectors(n, dim, 21);
  auto db = VexlorDB::open(":memory:", dim);
  {
    ConnectionGuard c = db->writer();
    // One transaction covers all the inserts, which would otherwise each commit on their own.
    c->exec("BEGIN");
    for (size_t i = 0; i < n; ++i) {
      insert_row(*c, str_cat("m", i), serialize_f32(testing_support::row(data, i, dim)));
    }
    c->exec("COMMIT");
  }
  EXPECT_EQ(db->rebuild_vec_index(), n);
  auto cold = db->search_state()->delta->cold();
  // Each query is a row's own vector, so the nearest hit must be that row; a vector linked under
  // the wrong rid would show here.
  for (size_t i = 0; i < n; ++i) {
    const auto hits = cold->search(testing_support::row(data, i, dim), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rid, str_cat("m", i));
  }
}

TEST(DurableEmbeddingsTest, ReadByRids) {
  auto db = VexlorDB::open(":memory:", 4);
  {
    ConnectionGuard c = db->writer();
    insert_row(*c, "plain", serialize_f32(unit(4, 0)));
    insert_row(*c, "compressed", compress_embedding(unit(4, 1)));
    insert_row(*c, "replicated", std::nullopt);
    c->exec("UPDATE memories SET embedding_generation = 5 WHERE rid = 'plain'");
  }
  EXPECT_TRUE(db->read_embeddings_for_rids({}).empty());
  // Five rids give two entries: "replicated" has no embedding, "missing" has no row, and the
  // second "plain" falls on the same key of the map.
  std::vector<std::string> rids = {"plain", "compressed", "replicated", "missing", "plain"};
  auto got = db->read_embeddings_for_rids(rids);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["plain"].bytes, serialize_f32(unit(4, 0)));
  EXPECT_EQ(got["plain"].generation, 5);
  // A compressed embedding comes back as plain float bytes, so callers need not know how a row was
  // stored.
  EXPECT_EQ(got["compressed"].bytes, serialize_f32(unit(4, 1)));
  EXPECT_EQ(got["compressed"].generation, 0);
}

// A damaged blob, and an embedding stored as text (its bytes read back as
// another storage class), are left out of the index and of the reads,
// named in an error log; the other rows are indexed and read as usual.
TEST(DurableEmbeddingsTest, DamagedEmbeddingIsLeftOutAndNamed) {
  for (const bool as_text : {false, true}) {
    SCOPED_TRACE(as_text ? "text" : "damaged cold blob");
    auto db = VexlorDB::open(":memory:", 4);
    {
      ConnectionGuard c = db->writer();
      Blob damaged = compress_embedding(unit(4, 1));
      if (as_text) {
        damaged = serialize_f32(unit(4, 1));
      } else {
        // XOR with a non-zero value is sure to change the byte. The change is in the middle, away
        // from the frame's leading magic number, so the blob still passes for a zstd frame and
        // fails only when it is decompressed.
        damaged[damaged.size() / 2] ^= 0x5A;
      }
      insert_row(*c, "damaged", damaged);
      insert_row(*c, "sound", serialize_f32(unit(4, 0)));
      if (as_text) {
        c->exec("UPDATE memories SET embedding = CAST(embedding AS TEXT) WHERE rid = 'damaged'");
      }
    }
    ScopedLogCapture logs;
    EXPECT_EQ(db->rebuild_vec_index(), 1u);
    EXPECT_EQ(db->search_state()->delta->cold()->live_count(), 1u);
    const std::vector<std::string> rids = {"damaged", "sound"};
    const auto read = db->read_embeddings_for_rids(rids);
    EXPECT_EQ(read.size(), 1u);
    EXPECT_TRUE(read.contains("sound"));
    const auto named = logs.with_message("a stored embedding is damaged and is left out");
    ASSERT_EQ(named.size(), 2u);  // once by the build, once by the read
    for (const LogEvent& e : named) EXPECT_EQ(*e.field("rid"), "damaged");
  }
}

TEST(DurableEmbeddingsTest, RebuildLeavesWaitingDeltaEntriesInPlace) {
  auto db = VexlorDB::open(":memory:", 4);
  auto delta = db->search_state()->delta;
  // The tombstone is queued before the row is written, so the rebuild finds a row in the table
  // that the delta already hides. Had the rebuild cleared the delta, the search below would return
  // "gone".
  delta->tombstone("gone", db->next_delta_seq());
  {
    ConnectionGuard c = db->writer();
    insert_row(*c, "gone", serialize_f32(unit(4, 0)));
  }
  db->rebuild_vec_index();
  EXPECT_EQ(delta->delta_len(), 1u);
  EXPECT_TRUE(delta->search(unit(4, 0), 5).empty());  // the tombstone still hides it
}

}  // namespace
}  // namespace vexlordb
