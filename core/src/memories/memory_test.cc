/*
 * Tests reading a memory by rid against real databases, mostly in memory and one encrypted on
 * disk. Rows are stored through store_memory and then altered with raw SQL, which puts values into
 * columns that the read must either decode or refuse. Refusals are compared by message text, so
 * the tests also fix how damage is reported. The last test turns to get and counts the ranking
 * labels it leaves behind.
 */
#include "memories/memory.h"

#include <gtest/gtest.h>

#include "base/json_nesting.h"
#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::query_int;
using testing::store_memory;
using testing::StoredMemory;

TEST(MemoryReadTest, DecodesEveryFieldAndAnyStatus) {
  auto db = VexlorDB::open(":memory:", 8);
  store_memory(*db, {.rid = "m1", .text = "hello", .namespace_ = "ns", .importance = 0.7,
                     .status = "tombstoned", .metadata = {{"k", {1, 2}}}});
  std::optional<Memory> m = get_untracked(*db, "m1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->text, "hello");
  // The memory type, and the storage tier below, are not given in the store_memory call, so these
  // expectations rest on the helper's defaults.
  EXPECT_EQ(m->memory_type, "episodic");
  EXPECT_EQ(m->namespace_, "ns");
  EXPECT_EQ(m->importance, 0.7);
  EXPECT_EQ(m->consolidation_status, "tombstoned");
  EXPECT_EQ(m->storage_tier, "hot");
  EXPECT_EQ(m->metadata, (nlohmann::json{{"k", {1, 2}}}));
  EXPECT_EQ(m->session_id, std::nullopt);
  EXPECT_EQ(m->due_at, std::nullopt);
  // An unknown rid gives an empty result, not an error.
  EXPECT_FALSE(get_untracked(*db, "unknown").has_value());
}

// `depth` arrays one inside another, as JSON text.
std::string nested_arrays(size_t depth) {
  // A depth of 2 gives "[[]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

// Every column a memory hands out is of its form, or the read names the
// memory and the value: the storage class, UTF-8 text, metadata that is
// JSON nested no deeper than the read bound. What the previous builds
// wrote (any JSON value, nesting up to the bound) reads.
TEST(MemoryReadTest, MetadataAndRequiredColumnTable) {
  auto db = VexlorDB::open(":memory:", 8);
  store_memory(*db, {.rid = "m1"});
  const std::string damaged = "database error: record m1 is damaged: its stored ";
  struct Case {
    // Assignments placed after "UPDATE memories SET ", so one case can change several columns.
    std::string update;
    std::optional<nlohmann::json> metadata;  // none: the read fails with `error`
    std::string error;
  };
  // The depth cases sit on both sides of the bound: kJsonReadDepth levels parse and one more
  // fails. Brackets inside a JSON string do not count as nesting. In x'7BC1' the first byte is "{"
  // and the second can start no UTF-8 character, hence "byte 1", counted from 0.
  const std::vector<Case> cases = {
      {"metadata = '[1,2]'", nlohmann::json::array({1, 2}), ""},
      {"metadata = '7'", nlohmann::json(7), ""},
      {"due_at = 5, session_id = 's'", nlohmann::json::object(), ""},
      {str_cat("metadata = '", nested_arrays(kJsonReadDepth), "'"),
       nlohmann::json::parse(nested_arrays(kJsonReadDepth)), ""},
      {str_cat("metadata = '", nested_arrays(kJsonReadDepth + 1), "'"), std::nullopt,
       str_cat(damaged, "metadata nests deeper than 1000 levels of lists and objects (the "
                        "deepest a stored value is read)")},
      {"metadata = '{\"a\": \"[[[[\"}'", nlohmann::json{{"a", "[[[["}}, ""},
      {"metadata = 'not json'", std::nullopt, str_cat(damaged, "metadata is not JSON")},
      {"metadata = CAST(x'7BC1' AS TEXT)", std::nullopt,
       str_cat(damaged, "metadata is not valid UTF-8 (an ill-formed sequence at byte 1)")},
      {"text = x'00'", std::nullopt, str_cat(damaged, "text has the wrong storage class (Blob)")},
      {"access_count = 'x'", std::nullopt,
       str_cat(damaged, "access_count has the wrong storage class (Text)")},
      {"metadata = NULL", std::nullopt,
       str_cat(damaged, "metadata has the wrong storage class (Null)")},
  };
  for (const Case& c : cases) {
    // The first statement resets every column that the cases touch, so damage from one case cannot
    // cause the error seen in the next. Neither statement needs a WHERE, since m1 is the only row.
    db->writer()->exec("UPDATE memories SET metadata = '{}', text = 't', access_count = 0, "
                       "due_at = NULL, session_id = NULL; UPDATE memories SET " + c.update);
    if (c.metadata) {
      std::optional<Memory> m = get_untracked(*db, "m1");
      ASSERT_TRUE(m.has_value()) << c.update;
      // Only the metadata is compared here; the values of due_at and session_id are checked at the
      // end of the test.
      EXPECT_EQ(m->metadata, *c.metadata) << c.update;
    } else {
      EXPECT_EQ(testing::error_text([&] { get_untracked(*db, "m1"); }), c.error) << c.update;
    }
  }
  // A byte that starts no UTF-8 character, in any text a memory hands out.
  for (const char* column : {"text", "type", "namespace", "domain", "source", "emotional_state",
                             "consolidation_status", "storage_tier", "session_id"}) {
    // x'61C1' is "a" followed by the bad byte, so the message again points at byte 1. The CAST
    // keeps the storage class text, which makes the encoding the only thing wrong.
    db->writer()->exec(str_cat("UPDATE memories SET metadata = '{}', text = 't', session_id = "
                               "NULL; UPDATE memories SET ", column, " = CAST(x'61C1' AS TEXT)"));
    EXPECT_EQ(testing::error_text([&] { get_untracked(*db, "m1"); }),
              str_cat(damaged, column, " is not valid UTF-8 (an ill-formed sequence at byte 1)"));
    // The column gets valid text again before the next round. A read stops at the first damaged
    // column it meets, so damage left in `type` would hide the error expected for `namespace`.
    db->writer()->exec(str_cat("UPDATE memories SET ", column, " = 'a'"));
  }
  // With both optional columns set, they must read back as values; the integer literal 5 comes out
  // as the double 5.0.
  db->writer()->exec("UPDATE memories SET due_at = 5, session_id = 's', text = 't', "
                     "metadata = '{}', access_count = 0");
  std::optional<Memory> m = get_untracked(*db, "m1");
  EXPECT_EQ(m->due_at, 5.0);
  EXPECT_EQ(m->session_id, "s");
}

TEST(MemoryReadTest, EncryptedRowsOpenAndPlainRowsFail) {
  // Declared before the database, so it is destroyed after it and the directory object outlasts
  // the open file.
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), 8, std::vector<uint8_t>(32, 3));
  store_memory(*db, {.rid = "sealed", .text = "secret", .metadata = {{"a", 1}}});
  EXPECT_EQ(get_untracked(*db, "sealed")->text, "secret");
  EXPECT_EQ(get_untracked(*db, "sealed")->metadata, (nlohmann::json{{"a", 1}}));
  // Writes clear text where a sealed value belongs. The read must then fail rather than hand the
  // text out.
  db->writer()->exec("UPDATE memories SET text = 'plain'");
  // rfind with position 0 matches only at the start, so a result of 0 means that the message
  // begins with "encryption error".
  EXPECT_EQ(testing::error_text([&] { get_untracked(*db, "sealed"); }).rfind("encryption error", 0),
            0u);
}

// get() records a "caller_used" label for the newest recent impression, once
// per impression, and none without one.
TEST(MemoryReadTest, GetLabelsTheNewestRecentImpressionOnce) {
  auto db = VexlorDB::open(":memory:", 8);
  store_memory(*db, {.rid = "m1"});
  // The memory is found, but no impression exists yet, so the read succeeds and leaves no label.
  EXPECT_TRUE(get(*db, "m1").has_value());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM ranking_labels"), 0);
  EXPECT_FALSE(get(*db, "nope").has_value());
  // The impression is stamped with the current time, which makes it recent for the calls below.
  db->writer()->exec(
      "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, "
      "f_importance, f_valence, score, weight_generation, created_at) VALUES ('e1', 'm1', 0, 0, "
      "0, 0, 0, 0, 0, 0, unixepoch())");
  // Two reads follow one impression; the count of 1 below shows that the second adds no label.
  EXPECT_TRUE(get(*db, "m1").has_value());
  EXPECT_TRUE(get(*db, "m1").has_value());
  // Weight and polarity are part of the filter, so a label written with other values would make
  // the count 0 and fail the test.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM ranking_labels WHERE rid = 'm1' AND source = "
                           "'caller_used' AND weight = 0.3 AND polarity = 1"),
            1);
}

}  // namespace
}  // namespace vexlordb::memories
