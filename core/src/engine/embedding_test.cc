/*
 * Checks which embedders a database accepts, when it records an embedder's identity, and what
 * embed() lets through. Most tests use a FakeEmbedder whose dimension, fingerprint and name are
 * chosen per case, and read the identity back from the meta table or from the provenance in
 * search_state(). The order of attaching an embedder and adding a memory matters throughout: an
 * empty index takes the identity of a fingerprinted embedder, while a populated one keeps the
 * provenance it has. The named-model tests point downloads at a dead local port, so they need no
 * network.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/strings.h"
#include "embedder/builtin_model.h"
#include "base/test_util.h"
#include "embedder/downloaded_embedder.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/named_embedder.h"

namespace vexlordb {
namespace {

using testing::error_text;
using testing::FakeEmbedder;
using testing::meta;

// A memory row with a vector of the database's dimension (all zeros).
void add_indexed_memory(VexlorDB& db) {
  // The row goes in by SQL, past the engine's own recording, so no embedder is needed or stamped.
  // The rid is fixed and is the primary key, so this can be called once per database. The status
  // is left to the column's default, which has to count as active for the refusals below to see a
  // populated index.
  ConnectionGuard c = db.writer();
  c->execute(
      "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
      "last_access, embedding) VALUES ('r1', 'episodic', 't', 0, 0, 0.5, 1, 0, zeroblob(?1))",
      static_cast<int64_t>(db.embedding_dim() * sizeof(float)));
}

TEST(EmbedderAttachmentTest, DimensionChangeIsRefusedEvenOnAnEmptyIndex) {
  // No memory is stored, so the error reports 0 indexed memories: the dimension check comes before
  // the one for an empty index.
  auto db = VexlorDB::open(":memory:", 384);
  EXPECT_EQ(error_text([&] { db->set_embedder(std::make_shared<FakeEmbedder>(64)); }),
            "embedder dimensionality change requires db.reembed(): active index dim is 384 (0 "
            "memories already indexed); candidate embedder dim is 64. Call "
            "db.reembed(new_embedder_name) to rebuild the index under the new dim. This build "
            "has no db.reembed(): keep the embedder this database's vectors were made with "
            "(embedder_identity() names it), or copy the memories into a new database opened "
            "at the new embedder's dimension with that embedder attached, where apply_ops() of "
            "this database's extract_ops_since() pages embeds each memory's text again.");
  EXPECT_FALSE(db->has_embedder());
}

TEST(EmbedderAttachmentTest, PopulatedIdentifiedIndexRefusesAnotherModel) {
  auto db = VexlorDB::open(":memory:", 8);
  // Attached while the index is still empty, so the index takes the identity blake3:aaa. With the
  // memory added first it would stay unidentified and accept the other models below.
  db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:aaa", "model-a"));
  add_indexed_memory(*db);
  // This fake has the right dimension but no fingerprint, which is refused just as a different
  // digest is; the message then gives the candidate as None.
  EXPECT_EQ(error_text([&] { db->set_embedder(std::make_shared<FakeEmbedder>(8)); }),
            "embedder change requires db.reembed(): active index built with embedder digest "
            "'blake3:aaa', candidate digest is None (dim 8 matches but model differs); 1 "
            "memories already indexed in old embedder's vector space. Call "
            "db.reembed(new_embedder_name) to re-encode safely; a plain set_embedder() with a "
            "different model on a populated index would silently corrupt search results. This "
            "build has no db.reembed(): keep the embedder this database's vectors were made "
            "with (embedder_identity() names it), or copy the memories into a new database "
            "opened at the new embedder's dimension with that embedder attached, where "
            "apply_ops() of this database's extract_ops_since() pages embeds each memory's "
            "text again.");
  std::string other = error_text(
      [&] { db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:bbb")); });
  EXPECT_NE(other.find("'blake3:aaa', candidate digest is 'blake3:bbb'"),
            std::string::npos);
  // The same model is accepted again.
  db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:aaa", "model-a"));
}

TEST(EmbedderAttachmentTest, PopulatedUnidentifiedIndexAcceptsAnyModelOfItsDimension) {
  auto db = VexlorDB::open(":memory:", 8);
  // The memory is there before any model is attached, so its vector has no known origin.
  add_indexed_memory(*db);
  db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:aaa"));
  // Attaching did not claim the existing vector for blake3:aaa. That is why blake3:bbb, of the
  // same dimension, is accepted next.
  EXPECT_EQ(db->search_state()->provenance, EmbeddingProvenance::unidentified(8));
  db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:bbb"));
  EXPECT_TRUE(db->has_embedder());
}

TEST(EmbedderAttachmentTest, EmptyIndexAdoptsANewModelDurably) {
  testing::TempDir dir;
  const std::string path = dir.file("adopt.db");
  {
    auto db = VexlorDB::open(path, 8);
    db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:old", "old"));
    db->embed("x");
    EXPECT_EQ(meta(*db, "embedder_digest"), "blake3:old");
    // The index still has no vectors, so the second model replaces the first, digest and name
    // alike, at the attach itself and without another embedding.
    db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:new", "new"));
    EXPECT_EQ(meta(*db, "embedder_digest"), "blake3:new");
    EXPECT_EQ(meta(*db, "embedder_name"), "new");
  }
  auto db = VexlorDB::open(path, 8);
  add_indexed_memory(*db);
  // The attach is the check: the index now holds a vector, so it would throw if the reopened
  // database still carried the digest blake3:old.
  db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:new", "new"));
}

TEST(EmbedderAttachmentTest, EmbedChecksTheVector) {
  auto db = VexlorDB::open(":memory:", 8);
  EXPECT_EQ(error_text([&] { db->embed("x"); }),
            "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For "
            "the built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
            "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., "
            "embedding=...), recall(query_embedding=...)).");
  // The test keeps its own pointer to the attached fake, so it can change what the next embed()
  // gets without attaching again.
  auto fake = std::make_shared<FakeEmbedder>(8);
  db->set_embedder(fake);
  fake->output = std::vector<float>(7, 0.0f);
  EXPECT_EQ(error_text([&] { db->embed("x"); }),
            "invalid embedding at embed(): dimension mismatch: expected 8, got 7");
  // Two bad elements, at 3 and 5: the error must name index 3, where the scan stops.
  fake->output = std::vector<float>(8, 0.0f);
  (*fake->output)[3] = std::nanf("");
  (*fake->output)[5] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(error_text([&] { db->embed("x"); }),
            "invalid embedding at embed(): non-finite element NaN at index 3");
  // An all-zero vector has the right length and finite elements, so it is accepted; embed() does
  // not ask for a non-zero length.
  fake->output = std::vector<float>(8, 0.0f);
  EXPECT_EQ(db->embed("x"), std::vector<float>(8, 0.0f));
  fake->output.reset();
  // With fail_with set the fake throws, and embed() passes the text on as an inference error.
  fake->fail_with = "model exploded";
  EXPECT_EQ(error_text([&] { db->embed("x"); }), "inference error: model exploded");
}

TEST(EmbedderAttachmentTest, FirstEmbedStampsTheBuiltInIdentityOnce) {
  auto db = VexlorDB::with_default(":memory:");
  db->embed("hello");
  EXPECT_EQ(meta(*db, "embedder_digest"), bundled_embedder_fingerprint());
  EXPECT_EQ(meta(*db, "embedder_dim"), "64");
  EXPECT_EQ(meta(*db, "embedder_name"), kBuiltinModelName);
  {
    ConnectionGuard c = db->writer();
    // The altered name is a marker. The stored digest still matches, so a second stamp would get
    // past the digest check and put the model's name back.
    c->exec("UPDATE meta SET value = 'changed' WHERE key = 'embedder_name'");
  }
  db->embed("again");  // already stamped: writes nothing
  EXPECT_EQ(meta(*db, "embedder_name"), "changed");
}

TEST(EmbedderAttachmentTest, AStoredDigestCountsAsStampedAtOpen) {
  // With a usable identity and with a digest whose dimension is unusable,
  // embedding writes nothing over what is stored.
  for (const char* dim : {"8", "not a number"}) {
    // No embedder_name row is stored in either case, so a stamp would give itself away by adding
    // "stored-model". It would also replace the text "not a number" by 8.
    testing::TempDir dir;
    const std::string path = dir.file("stamped.db");
    {
      auto db = VexlorDB::open(path, 8);
      // Called before the guard below is taken, since it takes the writer itself.
      add_indexed_memory(*db);
      ConnectionGuard c = db->writer();
      c->execute("INSERT INTO meta VALUES ('embedder_digest', 'blake3:stored'), "
                 "('embedder_dim', ?1)",
                 dim);
    }
    // The memory makes the index populated, so attaching takes the path that writes no identity
    // rows. Anything new in meta would have to come from embed().
    auto db = VexlorDB::open(path, 8);
    db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:stored", "stored-model"));
    db->embed("x");
    EXPECT_EQ(meta(*db, "embedder_dim"), dim);
    EXPECT_EQ(meta(*db, "embedder_name"), std::nullopt) << dim;
  }
}

TEST(EmbedderAttachmentTest, AdoptIdentity) {
  auto db = VexlorDB::open(":memory:", 8);
  db->set_embedder(std::make_shared<FakeEmbedder>(8));
  EXPECT_EQ(error_text([&] { db->adopt_embedder_identity(); }),
            "invalid input: no fingerprinted embedder is attached, so there is no identity to "
            "adopt; attach one with set_embedder() first");
  {
    ConnectionGuard c = db->writer();
    // Written behind the back of the open engine: the stored rows name blake3:stored while the
    // provenance in memory stays unidentified.
    c->exec("INSERT INTO meta VALUES ('embedder_digest', 'blake3:stored'), ('embedder_dim', '8')");
  }
  // Without this memory the next attach would find an empty index and record blake3:other over the
  // stored digest, and the adoption would have nothing to refuse.
  add_indexed_memory(*db);
  // Accepted because the check uses the provenance in memory. The adoption reads the stored rows,
  // and so finds the conflict.
  db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:other"));
  EXPECT_EQ(error_text([&] { db->adopt_embedder_identity(); }),
            "invalid input: this database already records embedder blake3:stored; adopting "
            "blake3:other would silently reinterpret its existing vectors. Use reembed() to move "
            "an index between embedders.");
}

TEST(EmbedderAttachmentTest, AdoptRecordsTheAttachedIdentityOfAPopulatedUnidentifiedIndex) {
  auto db = VexlorDB::open(":memory:", 8);
  add_indexed_memory(*db);
  db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:aaa", "model-a"));
  // The embedder has a fingerprint, but the index was populated before it came, so there is still
  // an identity to adopt.
  ASSERT_EQ(db->search_state()->provenance, EmbeddingProvenance::unidentified(8));
  EXPECT_EQ(db->adopt_embedder_identity(), "blake3:aaa");
  EXPECT_EQ(meta(*db, "embedder_digest"), "blake3:aaa");
  EXPECT_EQ(meta(*db, "embedder_dim"), "8");
  EXPECT_EQ(meta(*db, "embedder_name"), "model-a");
  // The adoption changes the state in memory as well as the rows, so it holds at once, without
  // reopening.
  EXPECT_EQ(db->search_state()->provenance,
            EmbeddingProvenance::identified("blake3:aaa", std::string("model-a"), 8));
  EXPECT_EQ(db->adopt_embedder_identity(), "blake3:aaa");  // the same identity again
  // The index is now bound to the adopted model.
  EXPECT_THROW(db->set_embedder(std::make_shared<FakeEmbedder>(8, "blake3:bbb")), VexlorDbError);
}

TEST(EmbedderAttachmentTest, NamedModels) {
  auto db = VexlorDB::open(":memory:", 256);
  const std::string name(kBuiltinModelName);
  // The built-in model is not among the downloadable ones, so its name is refused as unknown.
  EXPECT_EQ(error_text([&] { set_embedder_named(*db, name); }),
            "invalid input: unknown embedder name \"" + name +
                "\"; known: potion-base-8M, potion-base-32M, potion-multilingual-128M");

  // A known model that is not cached is downloaded; here the release base
  // names a port nothing listens on, so the download fails at once.
  testing::TempDir cache;
  // An empty cache directory keeps a copy of the model already on the machine from being used in
  // place of the download.
  testing::ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  set_model_download_overrides_for_testing({.release_base = "https://127.0.0.1:1/"});
  const std::string failure = error_text([&] { set_embedder_named(*db, "potion-base-8M"); });
  // Cleared before the result is checked, so the override does not stay in force for what follows.
  set_model_download_overrides_for_testing({});
  // Only the start is compared, as the rest is the reason the connection failed, which can differ
  // between systems.
  EXPECT_TRUE(failure.starts_with(
      "invalid input: download https://127.0.0.1:1/v0.1.0/potion-base-8M.tar.gz: "))
      << failure;
  EXPECT_FALSE(db->has_embedder());

  // A fetched model of another dimension is refused before it is attached.
  EXPECT_EQ(error_text([&] {
              // Calls the second half of set_embedder_named() directly, so the check on a loaded
              // model is tested without a fetch.
              attach_named_embedder(*db, "potion-base-32M", std::make_shared<FakeEmbedder>(512));
            }),
            "invalid input: embedder \"potion-base-32M\" dim=512 but engine was opened with "
            "dim=256; either reopen with `VexlorDB(path, embedding_dim=512)` or pick a "
            "differently-dimensioned named embedder");
  EXPECT_FALSE(db->has_embedder());
  attach_named_embedder(*db, "potion-base-8M", std::make_shared<FakeEmbedder>(256));
  EXPECT_TRUE(db->has_embedder());
}

// Every refusal the attach would give comes before the download: here the
// release base names a port nothing listens on, so any download would fail
// with the download error instead.
TEST(EmbedderAttachmentTest, NamedModelsAreRefusedBeforeAnythingIsFetched) {
  testing::TempDir cache;
  testing::ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  // The pin gives potion-base-8M dimension 64, the same as the identified database below. The
  // dimension check then passes and the refusal has to come from the identity.
  set_model_download_overrides_for_testing(
      {.release_base = "https://127.0.0.1:1/", .pins = {{"potion-base-8M", {"00", 64}}}});
  auto wide = VexlorDB::open(":memory:", 256);
  const std::string other_dim = error_text([&] { set_embedder_named(*wide, "potion-base-32M"); });

  // A database whose vectors carry the built-in model's identity: a
  // downloaded model has none to match.
  auto identified = VexlorDB::open(":memory:", 64);
  // The vector is needed for the refusal: on an empty index the missing fingerprint would not
  // matter, and the call would go on to the download.
  add_indexed_memory(*identified);
  const std::string changed =
      error_text([&] { set_embedder_named(*identified, "potion-base-8M"); });
  set_model_download_overrides_for_testing({});

  EXPECT_EQ(other_dim,
            "invalid input: embedder \"potion-base-32M\" dim=512 but engine was opened with "
            "dim=256; either reopen with `VexlorDB(path, embedding_dim=512)` or pick a "
            "differently-dimensioned named embedder");
  // Only the start is compared, so the test does not depend on the built-in model's digest.
  EXPECT_TRUE(changed.starts_with("embedder change requires db.reembed(): active index built "
                                  "with embedder digest '")) << changed;
  EXPECT_FALSE(wide->has_embedder());
}

TEST(EmbedderIdentityTest, StoredDimensionParsing) {
  struct Case {
    const char* dim;
    std::optional<uint64_t> read;
  };
  // A plus sign and leading zeros are accepted, so "+64" and "064" both read as 64. A leading
  // space or a minus sign makes the dimension unreadable, and with it the whole identity.
  for (const Case& c : {Case{"+64", 64}, Case{"064", 64}, Case{" 64", std::nullopt},
                        Case{"-64", std::nullopt}}) {
    Connection conn = Connection::open(":memory:");
    // The identity functions touch no other table, so a bare connection with just this one is
    // enough.
    conn.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    conn.execute("INSERT INTO meta VALUES ('embedder_digest', 'd'), ('embedder_dim', ?1)", c.dim);
    auto identity = VexlorDB::read_embedder_identity(conn);
    EXPECT_EQ(identity ? std::optional<uint64_t>(identity->dim) : std::nullopt, c.read) << c.dim;
  }
}

TEST(EmbedderIdentityTest, PersistNeverOverwritesAnotherDigest) {
  Connection conn = Connection::open(":memory:");
  conn.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  VexlorDB::persist_embedder_identity(conn, "a", "d1", 8);
  // The stored digest is d1, so this call returns before its first write; neither the name "b" nor
  // the dimension 16 is stored.
  VexlorDB::persist_embedder_identity(conn, "b", "d2", 16);
  auto identity = VexlorDB::read_embedder_identity(conn);
  EXPECT_EQ(identity->digest, "d1");
  EXPECT_EQ(identity->name, "a");
  // The digest matches this time, but there is no name to write, and the stored "a" must survive.
  VexlorDB::persist_embedder_identity(conn, std::nullopt, "d1", 8);
  EXPECT_EQ(VexlorDB::read_embedder_identity(conn)->name, "a");
}

TEST(EmbeddingHashTest, EmptyVectorHashesNoBytes) {
  auto hash = VexlorDB::embedding_hash({});
  std::string hex;
  for (uint8_t b : hash) {
    static const char* d = "0123456789abcdef";
    // The high four bits come first: the byte 0xaf gives "a" and then "f".
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  // This is the BLAKE3 hash of empty input, so nothing such as a length was hashed along with the
  // elements.
  EXPECT_EQ(hex, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace vexlordb
