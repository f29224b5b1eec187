#include "recall/hydration.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_nesting.h"
#include "base/log.h"
#include "base/strings.h"

#include "engine/engine_test_support.h"
#include "recall/pipeline_test_support.h"

namespace vexlordb::recall {
namespace {

using ::vexlordb::testing::at_cosine;
using ::vexlordb::testing::axis;
using ::vexlordb::testing::RecallTest;
using ::vexlordb::testing::StoredMemory;

constexpr double kSecondsPerDay = 86400.0;

TEST(PlaceholderListTest, NumbersEachPlaceholder) {
  EXPECT_EQ(placeholder_list(0), "");
  EXPECT_EQ(placeholder_list(1), "?1");
  EXPECT_EQ(placeholder_list(3), "?1,?2,?3");
}

// Lists longer than one statement's IN list: every chunk is asked.
TEST_F(RecallTest, SetAndMapReadsSpanManyStatements) {
  std::vector<std::string> rids;
  for (int i = 0; i < 1100; ++i) {
    // Kept out of the vector index, whose list of recent changes is short.
    rids.push_back(add(axis(i % 8), str_cat("text ", i), [&](StoredMemory& m) {
      m.metadata = {{"i", i}};
      m.tier = "cold";
    }));
  }
  // Superseded ones in the first, second and third chunk.
  supersede(rids[1], rids[0]);
  supersede(rids[600], rids[501]);
  supersede(rids[1099], rids[1050]);
  // Not active or not selected: not superseded.
  supersede(rids[3], rids[2], "retracted", "selected");
  supersede(rids[5], rids[4], "active", "retracted");

  EXPECT_TRUE(superseded_rids_among(*db_, std::vector<std::string>{}).empty());
  EXPECT_EQ(superseded_rids_among(*db_, rids),
            (std::unordered_set<std::string>{rids[0], rids[501], rids[1050]}));

  auto texts = fetch_text_metadata_by_rids(*db_, rids);
  ASSERT_EQ(texts.size(), rids.size());
  EXPECT_EQ(texts.at(rids[1077]).text, "text 1077");
  EXPECT_EQ(texts.at(rids[1077]).metadata, (nlohmann::json{{"i", 1077}}));

  const uint64_t before = embeddings_read_from_storage();
  auto embeddings = fetch_embeddings_by_rids(*db_, rids);
  EXPECT_EQ(embeddings.size(), rids.size());
  EXPECT_EQ(embeddings_read_from_storage() - before, rids.size());
}

// A damaged row (its sealed text changed on disk) is left out and named.
// A list is bound into the shortest IN list that holds it, the unused
// places left NULL: lists on either side of each length read every row and
// nothing else.
TEST_F(RecallTest, ListsOfEveryInListLengthReadEachRow) {
  std::vector<std::string> rids;
  for (int i = 0; i < 65; ++i) rids.push_back(add(axis(i % 8), str_cat("text ", i)));
  for (size_t n : {1, 7, 8, 9, 16, 17, 64, 65}) {
    SCOPED_TRACE(n);
    const std::span<const std::string> list(rids.data(), n);
    const auto texts = fetch_text_metadata_by_rids(*db_, list);
    const auto rows = fetch_final_rows(*db_, list);
    ASSERT_EQ(texts.size(), n);
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows.at(rids[n - 1]).text, str_cat("text ", n - 1));
  }
}

TEST_F(RecallTest, EncryptedTextsComeBackPlainAndDamagedOnesAreLeftOut) {
  db_ = VexlorDB::open_encrypted(":memory:", testing::kRecallDim, std::vector<uint8_t>(32, 3));
  const std::string rid = add(axis(0), "private words", [](StoredMemory& m) {
    m.metadata = {{"k", "v"}};
  });
  const std::string damaged = add(axis(1), "other words");
  db_->write([&](Connection& c) {
    c.execute("UPDATE memories SET text = CASE WHEN substr(text, 1, 1) = 'A' THEN 'B' ELSE 'A' "
              "END || substr(text, 2) WHERE rid = ?1",
              damaged);
  });
  ScopedLogCapture logs;
  auto rows = fetch_text_metadata_by_rids(*db_, std::vector<std::string>{rid, "missing", damaged});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(rid).text, "private words");
  EXPECT_EQ(rows.at(rid).metadata, (nlohmann::json{{"k", "v"}}));
  EXPECT_EQ(rows.at(rid).status, "active");
  const auto named = logs.with_message("a stored memory is damaged and is left out");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(*named[0].field("rid"), damaged);
}

// A memory whose text is not UTF-8, or whose metadata is not JSON or nests
// deeper than the read bound, is damaged: recall leaves it out with an
// error log naming it and serves the rest, metadata at the bound included.
TEST_F(RecallTest, RowsOfAnotherFormAreLeftOutAndNamed) {
  const std::string deep = std::string(kJsonReadDepth, '[') + std::string(kJsonReadDepth, ']');
  const std::string kept = add(axis(0), "kept");
  const std::string at_bound = add(at_cosine(0.95), "at the bound");
  db_->write([&](Connection& c) {
    c.execute("UPDATE memories SET metadata = ?1 WHERE rid = ?2", deep, at_bound);
  });
  std::vector<std::string> damaged;
  const char* const damage[] = {"text = CAST(x'C1' AS TEXT)", "metadata = 'not json'",
                                "metadata = '[' || metadata || ']'",
                                "consolidation_status = CAST(x'C1' AS TEXT)"};
  double cosine = 0.9;
  for (const char* update : damage) {
    damaged.push_back(add(at_cosine(cosine -= 0.05), update));
    db_->write([&](Connection& c) {
      c.execute("UPDATE memories SET metadata = ?1 WHERE rid = ?2", deep, damaged.back());
      c.execute(str_cat("UPDATE memories SET ", update, " WHERE rid = ?1"), damaged.back());
    });
  }
  ScopedLogCapture logs;
  RecallQuery q = query(10);
  q.skip_reinforce = true;
  const std::vector<RecallResult> results = recall(q);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid, kept);
  EXPECT_EQ(results[1].rid, at_bound);
  EXPECT_EQ(results[1].metadata, nlohmann::json::parse(deep));
  std::vector<std::string> named;
  for (const LogEvent& e : logs.with_message("a stored memory is damaged and is left out")) {
    named.push_back(*e.field("rid"));
  }
  std::sort(named.begin(), named.end());
  std::sort(damaged.begin(), damaged.end());
  EXPECT_EQ(named, damaged);
}

// A recall serves the status and text its rows hold, even when a change
// reached the rows without passing this engine's caches (another engine on
// the file, a pass that leaves no log entry).
TEST_F(RecallTest, ServesStatusAndTextFromTheRows) {
  const std::string kept = add(axis(0), "the old text");
  const std::string forgotten = add(at_cosine(0.9), "forgotten elsewhere");
  const std::string consolidated = add(at_cosine(0.8), "consolidated elsewhere");
  db_->write([&](Connection& c) {
    c.execute("UPDATE memories SET text = 'the new text' WHERE rid = ?1", kept);
    c.execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = ?1", forgotten);
    c.execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1",
              consolidated);
  });
  RecallQuery q = query(5);
  q.skip_reinforce = true;
  std::vector<RecallResult> results = recall(q);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, kept);
  EXPECT_EQ(results[0].text, "the new text");
  q.include_consolidated = true;
  results = recall(q);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].rid, consolidated);
}

// ---------------------------------------------------------------------------
// Trust stamps

class TrustStampTest : public RecallTest {
 protected:
  std::string aged(double age_days, int64_t access_count, double updated_at = 1234.5) {
    const std::string rid = add(axis(0), "m", [&](StoredMemory& m) {
      m.created_at = now_secs() - age_days * kSecondsPerDay;
    });
    db_->write([&](Connection& c) {
      c.execute("UPDATE memories SET access_count = ?1, updated_at = ?2 WHERE rid = ?3",
                access_count, updated_at, rid);
    });
    return rid;
  }
  std::vector<RecallResult> stamp(const std::vector<std::string>& rids) {
    std::vector<RecallResult> results;
    for (const std::string& rid : rids) {
      RecallResult& r = results.emplace_back();
      r.rid = rid;
      r.why_retrieved = {"first"};
    }
    stamp_trust_metadata(*db_, results);
    return results;
  }
};

TEST_F(TrustStampTest, OldRarelyConfirmedMemoriesAreFlagged) {
  struct Case {
    double age_days;
    int64_t access_count;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {120.6, 1, "\u26a0 121d old, rarely confirmed \u2014 verify it is still current"},
      {120.4, 0, "\u26a0 120d old, rarely confirmed \u2014 verify it is still current"},
      {120.6, 2, std::nullopt},
      {89.9, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto results = stamp({aged(c.age_days, c.access_count)});
    const RecallResult& r = results[0];
    if (c.warning) {
      EXPECT_EQ(r.aged_last_verified, 1234.5) << c.age_days;
      EXPECT_EQ(r.why_retrieved, (std::vector<std::string>{"first", *c.warning}));
    } else {
      EXPECT_FALSE(r.aged_last_verified) << c.age_days << " " << c.access_count;
      EXPECT_EQ(r.why_retrieved, std::vector<std::string>{"first"});
    }
    EXPECT_FALSE(r.superseded);
  }
}

TEST_F(TrustStampTest, SupersededMemoriesAreMarkedOnce) {
  const std::string old = aged(200, 0);
  const std::string first = add(axis(1));
  const std::string second = add(axis(2));
  supersede(first, old);
  supersede(second, old);
  const std::string unselected = add(axis(3));
  supersede(add(axis(4)), unselected, "active", "retracted");

  const uint64_t served = db_->superseded_served_counter().load();
  const auto results = stamp({old, unselected, "no-such-rid"});
  const RecallResult& r = results[0];
  EXPECT_TRUE(r.superseded);
  EXPECT_TRUE(r.superseded_by == first || r.superseded_by == second);
  ASSERT_EQ(r.why_retrieved.size(), 3u);
  // The aged warning comes before the superseded one.
  EXPECT_EQ(r.why_retrieved[1].rfind("\u26a0 200d old", 0), 0u);
  EXPECT_EQ(r.why_retrieved[2], "\u26a0 superseded by a newer record \u2014 likely outdated");
  EXPECT_FALSE(results[1].superseded);
  EXPECT_EQ(results[1].why_retrieved.size(), 1u);
  EXPECT_FALSE(results[2].superseded);
  EXPECT_EQ(db_->superseded_served_counter().load(), served + 1);
}

// ---------------------------------------------------------------------------
// Candidate vectors

TEST_F(RecallTest, CandidateVectorsPreferTheIndex) {
  const std::string hot = add(axis(0));
  const std::string cold = add(axis(1), "m", [](StoredMemory& m) { m.tier = "cold"; });
  // A newer vector in the index's list of recent changes wins over the
  // stored one.
  const std::string replaced = add(axis(2));
  db_->search_state()->delta->append_inner(replaced, axis(3), db_->next_delta_seq(), true);
  const std::string hidden = add(axis(4));
  db_->search_state()->delta->tombstone(hidden, db_->next_delta_seq());

  const std::vector<std::string> rids = {hot, cold, replaced, hidden, "no-such-rid"};
  struct Case {
    const char* name;
    bool compact_first;
  };
  for (const Case& c : {Case{"list", false}, Case{"compacted", true}}) {
    if (c.compact_first) db_->search_state()->delta->compact();
    CandidateVectors vectors(*db_, db_->search_state());
    const uint64_t before = embeddings_read_from_storage();
    auto found = vectors.fetch(rids);
    // The cold-tier memory and the hidden one come from storage.
    EXPECT_EQ(embeddings_read_from_storage() - before, 2u) << c.name;
    EXPECT_EQ(found.size(), 4u) << c.name;
    EXPECT_EQ(found.at(hot), axis(0)) << c.name;
    EXPECT_EQ(found.at(cold), axis(1)) << c.name;
    EXPECT_EQ(found.at(replaced), axis(3)) << c.name;
    EXPECT_EQ(found.at(hidden), axis(4)) << c.name;
    // Found once, kept for the recall.
    vectors.fetch(rids);
    EXPECT_EQ(embeddings_read_from_storage() - before, 2u) << c.name;
  }
}

}  // namespace
}  // namespace vexlordb::recall
