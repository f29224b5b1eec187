/*
 * Exercises the split pass against real in-memory or temporary databases with a fake embedder. The
 * tests store episodes directly, run the pass and then read rows, links and status back by SQL.
 * The embedder's before_embed hook is the lever for the harder cases: it runs while facts are
 * being recorded, so it can make one fact fail or change the parent between the scan and its
 * retirement.
 */
#include "memories/split_pass.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/test_util.h"
#include "engine/engine.h"
#include "memories/split.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::query_int;
using testing::StoredMemory;
using testing::store_memory;

void exec(VexlorDB& db, const std::string& sql) {
  db.write([&](Connection& c) { c.exec(sql); });
}

// First column of the first row; an empty string also stands for no row at all.
std::string text_of(VexlorDB& db, const std::string& sql) {
  ConnectionGuard c = db.reader();
  Statement st = c->prepare(sql);
  return st.step() ? st.column_text(0) : std::string();
}

// Twelve sentences of about 60 bytes: three facts of four sentences each.
std::string long_episode(std::string_view topic) {
  std::string text;
  for (int i = 0; i < 12; ++i) {
    // The space after the full stop is what lets the segmenter end the sentence. With "the launch"
    // a sentence has 63 bytes, so four joined ones take 255 and a fifth would need 319, above the
    // limit of 280.
    text += str_cat("On day ", i, " the team discussed ", topic, " and wrote down action ", i,
                    ". ");
  }
  return text;
}

// Gives each test a fresh in-memory database with an embedder attached, plus counters that look at
// a parent from the outside.
class SplitPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    embedder_ = std::make_shared<testing::FakeEmbedder>(8, "fp-1", "fake");
    db_->set_embedder(embedder_);
  }
  // Counts through the metadata, not the links, so facts and links are verified independently of
  // each other.
  int64_t facts_of(const std::string& parent) {
    return query_int(*db_, str_cat("SELECT COUNT(*) FROM memories WHERE json_extract(metadata, "
                                   "'$.derived_from') = '",
                                   parent, "' AND type = 'semantic'"));
  }
  int64_t links_to(const std::string& parent) {
    return query_int(*db_, str_cat("SELECT COUNT(*) FROM record_links WHERE target_rid = '",
                                   parent, "' AND link_type = 'derived_from'"));
  }
  std::string status_of(const std::string& rid) {
    return text_of(*db_, str_cat("SELECT consolidation_status FROM memories WHERE "
                                             "rid = '",
                                             rid, "'"));
  }
  std::shared_ptr<VexlorDB> db_;
  // Held by the fixture so that a test can install or clear the before_embed hook after the engine
  // has been given the embedder.
  std::shared_ptr<testing::FakeEmbedder> embedder_;
};

TEST_F(SplitPassTest, AnEpisodeBecomesLinkedFactsAndIsRetired) {
  const std::string text = long_episode("the launch");
  const size_t expected = split::segment_into_atomic_facts(text, 280, 40).size();
  ASSERT_EQ(expected, 3u);
  // An importance of 0.9 lies above the cap, so the later query for importance <= 0.7 proves that
  // the cap was applied.
  store_memory(*db_, {.rid = "p1", .text = text, .importance = 0.9});
  // Not candidates: too short, one fact only, semantic, cold, forgotten.
  store_memory(*db_, {.rid = "p2", .text = "short"});
  // Long enough for the filter, but without any sentence end it remains one uncut fact of 700
  // bytes and is passed over.
  store_memory(*db_, {.rid = "p3", .text = std::string(700, 'x')});
  store_memory(*db_, {.rid = "p4", .text = text, .memory_type = "semantic"});
  store_memory(*db_, {.rid = "p5", .text = text, .tier = "cold"});
  store_memory(*db_, {.rid = "p6", .text = text, .status = "tombstoned"});

  // The dry run goes first: the real run afterwards still finds p1 active, which confirms that
  // nothing was written.
  const SplitReport dry = split_oversized_episodes(*db_, /*dry_run=*/true, 500);
  EXPECT_EQ(dry.episodes_scanned, 1u);
  EXPECT_EQ(dry.episodes_split, 0u);
  EXPECT_EQ(dry.atomic_facts_created, expected);
  EXPECT_EQ(dry.sample_parent_rids, std::vector<std::string>{"p1"});
  EXPECT_EQ(facts_of("p1"), 0);
  EXPECT_EQ(status_of("p1"), "active");

  const SplitReport report = split_oversized_episodes(*db_, /*dry_run=*/false, 500);
  EXPECT_EQ(report.episodes_split, 1u);
  EXPECT_EQ(report.atomic_facts_created, expected);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(status_of("p1"), "consolidated");
  EXPECT_EQ(facts_of("p1"), 3);
  EXPECT_EQ(links_to("p1"), 3);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memories WHERE json_extract(metadata, "
                            "'$.kind') = 'atomic_fact' AND source = 'consolidation' AND "
                            "certainty = 0.8 AND importance <= 0.7"),
            3);
  // Compared as a whole string, which also pins the order of the keys and the compact form.
  EXPECT_EQ(report.to_json(),
            "{\"dry_run\":false,\"episodes_scanned\":1,\"episodes_split\":1,"
            "\"atomic_facts_created\":3,\"sample_parent_rids\":[\"p1\"],\"errors\":[]}");

  // A retired parent is not selected again.
  EXPECT_EQ(split_oversized_episodes(*db_, false, 500).episodes_scanned, 0u);

}

TEST_F(SplitPassTest, WithoutAnEmbedderEachFactFailsAndTheParentStays) {
  // No set_embedder call here, unlike in the fixture.
  auto bare = VexlorDB::open(":memory:", 8);
  // Nothing qualifies: an empty report, no error.
  store_memory(*bare, {.rid = "short", .text = "short"});
  EXPECT_EQ(split_oversized_episodes(*bare, false, 500).to_json(),
            "{\"dry_run\":false,\"episodes_scanned\":0,\"episodes_split\":0,"
            "\"atomic_facts_created\":0,\"sample_parent_rids\":[],\"errors\":[]}");

  const std::string text = long_episode("the launch");
  store_memory(*bare, {.rid = "p1", .text = text});
  // A dry run stops before recording, so it succeeds without an embedder.
  EXPECT_EQ(split_oversized_episodes(*bare, true, 500).episodes_scanned, 1u);
  const SplitReport report = split_oversized_episodes(*bare, false, 500);
  EXPECT_EQ(report.episodes_scanned, 1u);
  EXPECT_EQ(report.episodes_split, 0u);
  EXPECT_EQ(report.atomic_facts_created, 0u);
  const std::string no_embedder = VexlorDbError::NoEmbedder().message();
  // Three equal lines, one per fact, show that the loop goes on after a failure instead of giving
  // up on the parent.
  EXPECT_EQ(report.errors, std::vector<std::string>(3, "p1: child record failed: " + no_embedder));
  EXPECT_EQ(text_of(*bare, "SELECT consolidation_status FROM memories WHERE rid = 'p1'"),
            "active");
  // The two stored episodes alone; no partly recorded fact remains.
  EXPECT_EQ(query_int(*bare, "SELECT COUNT(*) FROM memories"), 2);
}

TEST_F(SplitPassTest, ARunAfterAFailedFactReplaysTheRecordedFacts) {
  const std::string text = long_episode("the budget");
  store_memory(*db_, {.rid = "p1", .text = text});
  // The last of the three facts, so the first two are already recorded when the failure comes.
  const std::string third = split::segment_into_atomic_facts(text, 280, 40)[2];
  embedder_->before_embed = [&](std::string_view t) {
    if (t == third) throw EmbedderError("model unavailable");
  };

  const SplitReport failed = split_oversized_episodes(*db_, false, 500);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find("p1: child record failed: "), std::string::npos);
  EXPECT_EQ(failed.episodes_split, 0u);
  // Stays 0 although two facts were stored, because facts are counted only for parents that were
  // retired.
  EXPECT_EQ(failed.atomic_facts_created, 0u);
  EXPECT_EQ(status_of("p1"), "active");
  EXPECT_EQ(facts_of("p1"), 2);

  // The parent's importance changed meanwhile: the facts already recorded
  // are still found by their keys.
  exec(*db_, "UPDATE memories SET importance = 0.2 WHERE rid = 'p1'");
  // Clearing the hook lets the third fact through on the second pass.
  embedder_->before_embed = nullptr;
  const SplitReport again = split_oversized_episodes(*db_, false, 500);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(again.episodes_split, 1u);
  // Two facts found by key and one newly recorded; the row count below shows that none was
  // doubled.
  EXPECT_EQ(again.atomic_facts_created, 3u);
  EXPECT_EQ(facts_of("p1"), 3);
  EXPECT_EQ(links_to("p1"), 3);
  EXPECT_EQ(status_of("p1"), "consolidated");
}

TEST_F(SplitPassTest, AParentForgottenOrCorrectedMeanwhileKeepsItsState) {
  // Each change breaks a different condition of the retiring UPDATE: the first its status test,
  // the second its text test.
  for (const char* change : {"consolidation_status = 'tombstoned'", "text = 'rewritten'"}) {
    SCOPED_TRACE(change);
    // The first letter of the change, c or t, gives each round its own parent.
    const std::string rid = str_cat("p-", change[0]);
    store_memory(*db_, {.rid = rid, .text = long_episode(rid)});
    bool changed = false;
    embedder_->before_embed = [&](std::string_view) {
      // The hook runs for every fact embedded, but the change must happen once, during the first.
      // By then the scan has already read the parent.
      if (changed) return;
      changed = true;
      exec(*db_, str_cat("UPDATE memories SET ", change, " WHERE rid = '", rid, "'"));
    };
    const SplitReport report = split_oversized_episodes(*db_, false, 500);
    embedder_->before_embed = nullptr;
    // Still 1 in the second round: the parent of the first is tombstoned by then, and the facts it
    // left are semantic, not episodic.
    EXPECT_EQ(report.episodes_scanned, 1u);
    EXPECT_EQ(report.episodes_split, 0u);
    EXPECT_EQ(report.atomic_facts_created, 0u);
    // Not an equality check, since one parent ends up tombstoned while the other remains active.
    EXPECT_NE(status_of(rid), "consolidated");
  }
}

TEST(SplitPassEncrypted, TheLengthIsMeasuredOnTheOpenedText) {
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("sealed.db"), 8, std::vector<uint8_t>(32, 7));
  db->set_embedder(std::make_shared<testing::FakeEmbedder>(8, "fp-1", "fake"));
  const std::string text = long_episode("the secret plan");
  store_memory(*db, {.rid = "p1", .text = text});
  // The sealed form is longer than the text: the SQL filter passes it, the
  // opened text decides.
  EXPECT_EQ(split_oversized_episodes(*db, true, text.size() + 1).episodes_scanned, 0u);
  // The text is plain ASCII, so its byte size equals its character count. This is the exact
  // boundary: a limit equal to the length still qualifies, while one more, as above, does not.
  const SplitReport report = split_oversized_episodes(*db, false, text.size());
  EXPECT_EQ(report.episodes_split, 1u);
  // Covers the parent and the new facts alike: a row stored in clear with the phrase in it would
  // match.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE text LIKE '%secret plan%'"), 0);
}

}  // namespace
}  // namespace vexlordb::memories
