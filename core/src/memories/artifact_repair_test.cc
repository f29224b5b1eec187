/*
 * Runs the tool-call artifact repair pass against small databases and checks the report, the
 * rewritten rows and the audit table together. Most tests share a fixture with an unencrypted
 * in-memory database and a fake embedder, whose hooks let a test act in the middle of a pass,
 * between the scan and the write phase. Each test stores texts with a known artifact appended,
 * runs the pass, then reads the rows back as stored. The encrypted case opens its own database on
 * disk, since it has to look at sealed columns.
 */
#include "memories/artifact_repair.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "engine/engine.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::query_int;
using testing::store_memory;

constexpr std::string_view kClean = "The deploy finished at noon";
constexpr std::string_view kArtifact =
    "</text>\n<invoke name=\"memory_store\">\n<parameter name=\"text\">x</parameter>";

std::string leaked(std::string_view clean = kClean) { return str_cat(clean, kArtifact); }

struct StoredRow {
  std::string text;
  Blob embedding;
  std::optional<std::string> model;
  int64_t generation = -1;
};

// Returns the columns as stored, so on an encrypted database the text is still sealed and the
// caller must decrypt it. A missing rid is only recorded as a failure, because a gtest ASSERT
// cannot be used in a function that returns a value.
StoredRow stored_row(VexlorDB& db, const std::string& rid) {
  ConnectionGuard c = db.reader();
  Statement st = c->prepare(
      "SELECT text, embedding, embedding_model, embedding_generation FROM memories WHERE rid = ?1");
  st.bind(1, rid);
  EXPECT_TRUE(st.step());
  return StoredRow{st.column_text(0), st.column_blob(1), st.column_opt_text(2),
                   st.column_int64(3)};
}

// Asks the schema catalogue, because selecting from the table itself would fail before the first
// writing pass has created it.
bool has_audit_table(VexlorDB& db) {
  return query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'artifact_repair_audit'") ==
         1;
}

class ArtifactRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    // The embedder's 8 dimensions match the database's; embed_all lists a vector of another size
    // as an error and drops its row.
    embedder_ = std::make_shared<testing::FakeEmbedder>(8, "fp-1", "fake");
    db_->set_embedder(embedder_);
  }
  std::shared_ptr<VexlorDB> db_;
  std::shared_ptr<testing::FakeEmbedder> embedder_;
};

TEST_F(ArtifactRepairTest, CleansReembedsAndAuditsEveryLiveRow) {
  store_memory(*db_, {.rid = "hot", .text = leaked(), .embedding = std::vector<float>(8, 1.0f)});
  store_memory(*db_, {.rid = "cold", .text = leaked("Cold notes"), .tier = "cold",
                      .embedding = std::vector<float>(8, 1.0f)});
  store_memory(*db_, {.rid = "gone", .text = leaked(), .status = "tombstoned"});
  store_memory(*db_, {.rid = "fine", .text = "nothing leaked here"});

  const RepairReport dry = repair_tool_call_artifacts(*db_, /*dry_run=*/true);
  // The tombstoned row is not counted, but "fine" is: the count query does not use the artifact
  // prefilter.
  EXPECT_EQ(dry.scanned, 3u);
  EXPECT_EQ(dry.artifacts_found, 2u);
  EXPECT_EQ(dry.stripped_bytes, 2 * kArtifact.size());
  // The scan orders by rid, so "cold" comes before "hot" although it was stored second.
  EXPECT_EQ(dry.sample_rids, (std::vector<std::string>{"cold", "hot"}));
  EXPECT_FALSE(has_audit_table(*db_));

  const RepairReport report = repair_tool_call_artifacts(*db_, /*dry_run=*/false);
  EXPECT_EQ(report.repaired, 2u);
  EXPECT_EQ(report.stripped_bytes, 2 * kArtifact.size());
  EXPECT_TRUE(report.errors.empty());

  const StoredRow hot = stored_row(*db_, "hot");
  EXPECT_EQ(hot.text, kClean);
  EXPECT_EQ(deserialize_f32(hot.embedding), embedder_->embed(kClean));
  EXPECT_EQ(hot.model, "fake");
  EXPECT_EQ(hot.generation, static_cast<int64_t>(db_->search_state()->generation));
  // The new vector is searchable at once.
  const auto hits = db_->search_state()->delta->search(embedder_->embed(kClean), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, "hot");

  // A cold row keeps the cold tier's compressed form.
  const StoredRow cold = stored_row(*db_, "cold");
  EXPECT_EQ(cold.text, "Cold notes");
  EXPECT_TRUE(is_zstd_frame(cold.embedding));
  EXPECT_EQ(decode_stored_embedding(nullptr, cold.embedding),
            embedder_->embed("Cold notes"));

  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM artifact_repair_audit"), 2);
  EXPECT_EQ(stored_row(*db_, "gone").text, leaked());
  // A second pass finds nothing, since the cleaned texts no longer hold an artifact.
  EXPECT_EQ(repair_tool_call_artifacts(*db_, false).artifacts_found, 0u);
}

TEST_F(ArtifactRepairTest, RowsThatChangeWhileEmbeddingAreSkipped) {
  store_memory(*db_, {.rid = "a", .text = leaked()});
  store_memory(*db_, {.rid = "b", .text = leaked("Second note")});
  // The hook sees the cleaned text and commits a change to "b" after the scan. The UPDATE of the
  // write phase also matches on the scanned text, so it changes no row for "b" and no audit row
  // follows.
  embedder_->before_embed = [&](std::string_view text) {
    if (text == "Second note") {
      db_->write([](Connection& c) { c.exec("UPDATE memories SET text = 'newer' WHERE rid = 'b'"); });
    }
  };
  const RepairReport report = repair_tool_call_artifacts(*db_, false);
  EXPECT_EQ(report.repaired, 1u);
  EXPECT_EQ(report.skipped_concurrent_modification, 1u);
  EXPECT_EQ(report.stripped_bytes, kArtifact.size());
  EXPECT_EQ(stored_row(*db_, "b").text, "newer");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM artifact_repair_audit WHERE rid = 'b'"), 0);
}

TEST_F(ArtifactRepairTest, AClosedWriteGateLeavesEveryRowForALaterPass) {
  store_memory(*db_, {.rid = "a", .text = leaked()});
  // The pass is outside the gate while it embeds, so the hook can close and drain it. The pass
  // then fails to enter, and counts the row as skipped without another embedding round.
  embedder_->before_embed = [&](std::string_view) { db_->write_router().close_and_drain(); };
  const RepairReport report = repair_tool_call_artifacts(*db_, false);
  db_->write_router().reopen();
  EXPECT_EQ(report.repaired, 0u);
  EXPECT_EQ(report.skipped_concurrent_modification, 1u);
  EXPECT_EQ(stored_row(*db_, "a").text, leaked());
}

TEST_F(ArtifactRepairTest, EmbedFailuresAreListedAndTheEmbedderIsRequired) {
  store_memory(*db_, {.rid = "a", .text = leaked()});
  embedder_->fail_with = "model unavailable";
  const RepairReport report = repair_tool_call_artifacts(*db_, false);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].rid, "a");
  EXPECT_EQ(report.errors[0].message.rfind("re-embed failed: ", 0), 0u);
  EXPECT_EQ(report.repaired, 0u);
  // The leading comma and the lack of spaces pin the compact form and the place of "errors" after
  // other fields.
  EXPECT_NE(report.to_json().find(",\"errors\":[{\"rid\":\"a\",\"message\":\"re-embed failed: "),
            std::string::npos);

  auto bare = VexlorDB::open(":memory:", 8);
  store_memory(*bare, {.rid = "a", .text = leaked()});
  // A dry run embeds nothing, so it works without an embedder, while a writing pass is refused
  // before the scan.
  EXPECT_EQ(repair_tool_call_artifacts(*bare, true).artifacts_found, 1u);
  try {
    repair_tool_call_artifacts(*bare, false);
    FAIL() << "expected NoEmbedder";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NoEmbedder);
  }
}

TEST(ArtifactRepairEncrypted, StoresAndAuditsOnlySealedForms) {
  // Declared before the database, so it is destroyed after it.
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("sealed.db"), 8, std::vector<uint8_t>(32, 7));
  db->set_embedder(std::make_shared<testing::FakeEmbedder>(8, "fp-1", "fake"));
  store_memory(*db, {.rid = "a", .text = leaked("The vault code is 1234")});
  const RepairReport report = repair_tool_call_artifacts(*db, false);
  EXPECT_EQ(report.repaired, 1u);
  EXPECT_EQ(decrypt_text(db->encryption(), stored_row(*db, "a").text), "The vault code is 1234");
  // As one row was repaired, an audit row exists, and zero matches means that neither text column
  // holds the clear text.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM artifact_repair_audit WHERE original_text LIKE "
                           "'%vault code%' OR cleaned_text LIKE '%vault code%'"),
            0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE text LIKE '%vault code%'"), 0);
}

}  // namespace
}  // namespace vexlordb::memories
