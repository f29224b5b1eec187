/*
 * Checks how recording and linking combine on small databases of dimension 8. Targets are planted
 * with store_memory(), the operation under test runs, and SQL counts over record_links, memories
 * and oplog show what stayed behind. The cases cover stopping at a refusal, reporting past one,
 * and the repeatable scan for supersedes declarations, including one over encrypted metadata.
 */
#include "memories/record_links.h"

#include <gtest/gtest.h>

#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::error_text;
using testing::query_int;
using testing::store_memory;

class RecordLinksTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  RecordInput input(const std::string& text, const std::string& ns = "default") {
    RecordInput in;
    in.text = text;
    in.namespace_ = ns;
    in.embedding = std::vector<float>(8, 1.0f);
    // The first component is the text length, so texts of different length get different vectors:
    // "partial" gives 7, "no links" gives 8.
    in.embedding[0] = static_cast<float>(text.size());
    return in;
  }
  int64_t links() { return query_int(*db_, "SELECT COUNT(*) FROM record_links"); }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(RecordLinksTest, RecordsThenLinksAndStopsAtTheFirstRefusal) {
  store_memory(*db_, {.rid = "t1"});
  store_memory(*db_, {.rid = "other-ns", .namespace_ = "elsewhere"});
  store_memory(*db_, {.rid = "t3"});
  const std::string none = record_with_links(*db_, input("no links"), {});
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE rid = '" + none + "'"), 1);
  EXPECT_EQ(links(), 0);

  // The refusal sits in the middle on purpose: t1 shows that earlier links survive, and t3, which
  // would be valid, shows that nothing after the refusal is tried.
  const std::vector<RecordLink> request = {{"t1", LinkType::Supports},
                                           {"other-ns", LinkType::Supersedes},
                                           {"t3", LinkType::Supports}};
  EXPECT_EQ(error_text([&] { record_with_links(*db_, input("with links"), request); }),
            "invalid link endpoints: supersedes endpoints must share a namespace (default vs "
            "elsewhere)");
  // The record and the first link stay; the third was not attempted.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE text = 'with links'"), 1);
  EXPECT_EQ(links(), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM record_links WHERE target_rid = 't3'"), 0);
}

TEST_F(RecordLinksTest, PartialReportsEveryLinkAndRecordsNoLabels) {
  store_memory(*db_, {.rid = "t1"});
  // An impression of t1 gives a labelling link something to attach to; without it the check for
  // zero ranking labels would prove little.
  db_->writer()->exec(
      "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, "
      "f_importance, f_valence, score, weight_generation, created_at) VALUES ('e', 't1', 0, 0, "
      "0, 0, 0, 0, 0, 0, unixepoch())");
  // The four requests cover the possible outcomes: a new triple, the same triple again, a missing
  // target, and t1 once more under another link type. The last is a new row because the type is
  // part of the triple, and it also shows that the loop goes on after a failure.
  const std::vector<RecordLink> request = {{"t1", LinkType::Supports},
                                           {"t1", LinkType::Supports},
                                           {"nowhere", LinkType::Supersedes},
                                           {"t1", LinkType::custom("cites")}};
  auto [rid, results] = record_with_links_partial(*db_, input("partial"), request);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].kind, LinkResult::Kind::kInserted);
  EXPECT_EQ(results[1].kind, LinkResult::Kind::kAlreadyExists);
  EXPECT_EQ(results[2].kind, LinkResult::Kind::kFailed);
  EXPECT_EQ(results[2].error, "invalid link endpoints: supersedes target nowhere not found");
  EXPECT_EQ(results[3].kind, LinkResult::Kind::kInserted);
  EXPECT_EQ(results[3].link_type, "custom:cites");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM ranking_labels"), 0);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE rid = '" + rid + "'"), 1);
}

TEST_F(RecordLinksTest, ReifyLinksDeclarationsAndSkipsTheRest) {
  store_memory(*db_, {.rid = "old1"});
  store_memory(*db_, {.rid = "old2"});
  store_memory(*db_, {.rid = "new1", .metadata = {{"supersedes", "old1"}}});
  store_memory(*db_, {.rid = "new2", .metadata = {{"supersedes", "old2"}}});
  // The rows from here to "gone" must each be skipped for a reason of their own: a self reference,
  // an empty target, a number instead of a string, no such key, and a memory that is not active.
  store_memory(*db_, {.rid = "self", .metadata = {{"supersedes", "self"}}});
  store_memory(*db_, {.rid = "empty", .metadata = {{"supersedes", ""}}});
  store_memory(*db_, {.rid = "number", .metadata = {{"supersedes", 7}}});
  store_memory(*db_, {.rid = "none", .metadata = {{"other", "old1"}}});
  store_memory(*db_, {.rid = "gone", .status = "tombstoned", .metadata = {{"supersedes", "x"}}});
  // Overwriting the metadata turns "none" into the unparsable case, which has to be skipped
  // without an error.
  db_->writer()->exec("UPDATE memories SET metadata = 'not json' WHERE rid = 'none'");
  EXPECT_EQ(reify_supersedes_links(*db_), 2u);
  EXPECT_EQ(links(), 2);
  const int64_t entries = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  // Again: the declarations count, nothing is written.
  EXPECT_EQ(reify_supersedes_links(*db_), 2u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), entries);
  // A retracted link still counts and is not revived.
  db_->writer()->exec("UPDATE record_links SET selection_state = 'retracted' WHERE source_rid = "
                      "'new1'");
  EXPECT_EQ(reify_supersedes_links(*db_), 2u);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM record_links WHERE selection_state = "
                            "'selected'"),
            1);
}

TEST_F(RecordLinksTest, ReifyStopsAtTheFirstRefusedDeclaration) {
  // The target does not exist, so the gate's error leaves the scan instead of being skipped like a
  // malformed declaration.
  store_memory(*db_, {.rid = "a", .metadata = {{"supersedes", "missing"}}});
  EXPECT_EQ(error_text([&] { reify_supersedes_links(*db_); }),
            "invalid link endpoints: supersedes target missing not found");
  EXPECT_EQ(links(), 0);
}

TEST_F(RecordLinksTest, ReifyReadsSealedMetadata) {
  testing::TempDir dir;
  // Sealed metadata can be searched for the key only after it is opened, so a count of 1 shows
  // that the scan decrypts before it parses.
  db_ = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 9));
  store_memory(*db_, {.rid = "old"});
  store_memory(*db_, {.rid = "new", .metadata = {{"supersedes", "old"}}});
  EXPECT_EQ(reify_supersedes_links(*db_), 1u);
  EXPECT_EQ(links(), 1);
}

}  // namespace
}  // namespace vexlordb::memories
