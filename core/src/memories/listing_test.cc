/*
 * Checks both ways of paging through active memories, and chain_head on top of them. Each test
 * stores records with chosen rids, times and states, sometimes alters rows with SQL, and compares
 * the rids that come back, order included. Offset pages must stay stable on equal sort values and
 * report a total independent of the page, while keyset pages must end by themselves and be filled
 * past damaged rows. The last test repeats the essentials on an encrypted database, where filters
 * on metadata cannot match.
 */
#include "memories/listing.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::memories {
namespace {

using testing::store_memory;
using testing::StoredMemory;

// Keeps the order of the list, so comparisons check the sorting too.
std::vector<std::string> rids(const std::vector<Memory>& list) {
  std::vector<std::string> out;
  for (const Memory& m : list) out.push_back(m.rid);
  return out;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 4); }
  void exec(const std::string& sql) { db_->writer()->exec(sql); }
  std::shared_ptr<VexlorDB> db_;
};

// Records with equal sort values come in one defined order (rid, newest
// first), whatever order they were written in, so offset pages neither skip
// nor repeat a record however the pages are cut.
TEST_F(ListingTest, OffsetPagesNeitherSkipNorRepeatOnTies) {
  // Written in mixed order, so a listing that fell back on insertion order would not match.
  const std::vector<std::string> written = {"r3", "r7", "r0", "r5", "r8", "r1", "r6", "r2", "r4"};
  for (const std::string& rid : written) {
    store_memory(*db_, {.rid = rid, .importance = 0.5, .created_at = 1000});
  }
  // Importance and creation time are equal already; with last_access equal as well, each of the
  // three sorts is decided by rid alone.
  exec("UPDATE memories SET last_access = 5");
  const std::vector<std::string> expected = {"r8", "r7", "r6", "r5", "r4", "r3", "r2", "r1", "r0"};
  for (const std::string sort : {"created_at", "importance", "last_access"}) {
    // The namespace filter matches all nine records, so the result is the same, but it moves the
    // limit's parameter from ?1 to ?2.
    for (const MemoryFilter& filter : {MemoryFilter{}, MemoryFilter{.namespace_ = "default"}}) {
      // Limit 4 cuts pages of 4, 4 and 1 at offsets 0, 4 and 8; limit 9 takes everything at once.
      for (uint64_t limit : {1u, 2u, 4u, 9u}) {
        std::vector<std::string> seen;
        for (uint64_t offset = 0; offset < 9; offset += limit) {
          MemoryPage page = list_memories(*db_, limit, offset, filter, sort);
          EXPECT_EQ(page.total, 9u);
          for (const Memory& m : page.memories) seen.push_back(m.rid);
        }
        EXPECT_EQ(seen, expected) << sort << " limit " << limit;
      }
    }
  }
}

TEST_F(ListingTest, ListMemoriesSortsFiltersAndCounts) {
  // The sort values disagree on purpose: by creation time the order is a, c, b, by importance b,
  // c, a.
  store_memory(*db_, {.rid = "a", .namespace_ = "n1", .importance = 0.1, .created_at = 300});
  store_memory(*db_, {.rid = "b", .namespace_ = "n1", .importance = 0.9, .created_at = 100});
  store_memory(*db_, {.rid = "c", .namespace_ = "n2", .memory_type = "semantic",
                      .importance = 0.5, .created_at = 200});
  // These two are not active, so they may appear neither in a page nor in a total, even under the
  // n1 filter.
  store_memory(*db_, {.rid = "dead", .namespace_ = "n1", .status = "tombstoned"});
  store_memory(*db_, {.rid = "merged", .namespace_ = "n1", .status = "consolidated"});
  exec("UPDATE memories SET last_access = 10 WHERE rid = 'c'; UPDATE memories SET domain = '' "
       "WHERE rid = 'a'");

  struct Case {
    std::string sort;
    MemoryFilter filter;
    uint64_t limit, offset;
    std::vector<std::string> page;
    uint64_t total;
  };
  // The total ignores limit and offset: a limit of 0 or an offset of 10 gives an empty page and
  // still 3. The namespace with quotes in it is bound as a plain value and equals no stored
  // namespace, so it finds nothing.
  const std::vector<Case> cases = {
      {"created_at", {}, 50, 0, {"a", "c", "b"}, 3},
      {"importance", {}, 50, 0, {"b", "c", "a"}, 3},
      {"Importance", {}, 50, 0, {"a", "c", "b"}, 3},  // names match exactly
      {"no such key", {}, 50, 0, {"a", "c", "b"}, 3},
      {"created_at", {.namespace_ = "n1"}, 50, 0, {"a", "b"}, 2},
      {"created_at", {.memory_type = "semantic"}, 50, 0, {"c"}, 1},
      {"created_at", {.domain = ""}, 50, 0, {"a"}, 1},  // the empty text is a filter
      {"created_at", {.domain = "general", .namespace_ = "n1"}, 50, 0, {"b"}, 1},
      {"created_at", {.namespace_ = "n1' OR '1'='1"}, 50, 0, {}, 0},
      {"created_at", {}, 1, 1, {"c"}, 3},
      {"created_at", {}, 0, 0, {}, 3},
      {"created_at", {}, 5, 10, {}, 3},
      {"created_at", {}, UINT64_MAX, UINT64_MAX, {}, 3},
  };
  for (const Case& c : cases) {
    MemoryPage page = list_memories(*db_, c.limit, c.offset, c.filter, c.sort);
    EXPECT_EQ(rids(page.memories), c.page) << c.sort;
    EXPECT_EQ(page.total, c.total) << c.sort;
  }
  // last_access: c was used most recently... the others keep their stored time.
  EXPECT_EQ(rids(list_memories(*db_, 50, 0, {}, "last_access").memories).back(), "c");
}

TEST_F(ListingTest, ListRecordsWalksWithAKeysetCursor) {
  for (const char* rid : {"01", "02", "03", "04", "05"}) store_memory(*db_, {.rid = rid});
  // The tombstoned 06 and the 00 of another namespace sort just outside 01 to 05, so a walk that
  // ignored status or namespace would pick them up at its ends.
  store_memory(*db_, {.rid = "06", .status = "tombstoned"});
  store_memory(*db_, {.rid = "00", .namespace_ = "other"});

  // Follows next_cursor until a page returns none, and counts the pages. The cap of 20 stops the
  // loop if a cursor were handed out forever.
  auto walk = [&](const std::string& order, uint64_t limit) {
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      RecordPage page = list_records(*db_, {.namespace_ = "default"}, cursor, limit, order);
      for (const Memory& m : page.records) seen.push_back(m.rid);
      cursor = page.next_cursor;
      ++pages;
    } while (cursor && pages < 20);
    return std::make_pair(seen, pages);
  };
  const std::vector<std::string> asc = {"01", "02", "03", "04", "05"};
  const std::vector<std::string> desc = {"05", "04", "03", "02", "01"};
  // Pages of 2, 2 and 1: the short third page carries no cursor and ends the walk.
  EXPECT_EQ(walk("asc", 2), std::make_pair(asc, 3));
  // A page that is exactly full hands out a cursor; the next page is empty.
  EXPECT_EQ(walk("asc", 5), std::make_pair(asc, 2));
  EXPECT_EQ(walk("desc", 2), std::make_pair(desc, 3));
  EXPECT_EQ(walk("DeSc", 3).first, desc);
  // Anything but the four letters of "desc" means ascending, the empty text included.
  for (const std::string order : {"", "descending", "newest", "ASC"}) {
    EXPECT_EQ(walk(order, 2).first, asc) << order;
  }

  // A limit of 0 must not hand out a cursor, or a walk would not advance.
  RecordPage zero = list_records(*db_, {}, std::nullopt, 0, "asc");
  EXPECT_TRUE(zero.records.empty());
  EXPECT_EQ(zero.next_cursor, std::nullopt);
  // The cursor is compared as text and is exclusive.
  EXPECT_EQ(rids(list_records(*db_, {}, "025", 10, "asc").records),
            (std::vector<std::string>{"03", "04", "05"}));
  // Without a namespace filter the 00 of the other namespace is listed as well, while 06 stays out
  // as inactive.
  EXPECT_EQ(rids(list_records(*db_, {}, "03", 10, "desc").records),
            (std::vector<std::string>{"02", "01", "00"}));
}

TEST_F(ListingTest, ListRecordsFiltersOnMetadataKeys) {
  store_memory(*db_, {.rid = "1", .metadata = {{"kind", "goal"}, {"drive_id", "d1"}}});
  store_memory(*db_, {.rid = "2", .metadata = {{"kind", "goal"}, {"drive_id", "d2"}}});
  // Stored like record 4 below, then damaged, so the cases for "note" and "semantic" must return 4
  // alone.
  store_memory(*db_, {.rid = "3", .memory_type = "semantic", .metadata = {{"kind", "note"}}});
  // Metadata that is not JSON: the memory is damaged and no listing holds it.
  exec("UPDATE memories SET metadata = 'not json' WHERE rid = '3'");
  store_memory(*db_, {.rid = "4", .memory_type = "semantic", .metadata = {{"kind", "note"}}});
  struct Case {
    RecordFilter filter;
    std::vector<std::string> expected;
  };
  // Filters combine with AND: goal together with semantic matches nothing, though each matches
  // records by itself.
  const std::vector<Case> cases = {
      {{.kind = "goal"}, {"1", "2"}},
      {{.kind = "goal", .drive_id = "d2"}, {"2"}},
      {{.kind = "note"}, {"4"}},
      {{.memory_type = "semantic"}, {"4"}},
      {{.kind = "goal", .memory_type = "semantic"}, {}},
      {{.domain = "general"}, {"1", "2", "4"}},
      {{.kind = "goal' OR 1=1 --"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rids(list_records(*db_, c.filter, std::nullopt, 50, "asc").records), c.expected);
  }
}

TEST_F(ListingTest, ChainHeadIsTheNewestActiveRecord) {
  EXPECT_EQ(chain_head(*db_, "chain"), std::nullopt);
  store_memory(*db_, {.rid = "0190-a", .namespace_ = "chain"});
  store_memory(*db_, {.rid = "0190-b", .namespace_ = "chain"});
  // The greatest rid in the chain, but not active, so the head is 0190-b.
  store_memory(*db_, {.rid = "0190-c", .namespace_ = "chain", .status = "tombstoned"});
  store_memory(*db_, {.rid = "0190-d", .namespace_ = "elsewhere"});
  EXPECT_EQ(chain_head(*db_, "chain")->rid, "0190-b");
  EXPECT_EQ(chain_head(*db_, "nothing here"), std::nullopt);
}

TEST(ListingEncryptedTest, MetadataFiltersMatchNothingOtherFiltersWork) {
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("enc.db"), 4, std::vector<uint8_t>(32, 9));
  store_memory(*db, {.rid = "1", .text = "sealed one", .namespace_ = "ns",
                     .metadata = {{"kind", "goal"}}});
  // The filter runs in SQL against the sealed metadata, so "goal" matches nothing, although the
  // same record opens with its metadata intact below.
  EXPECT_TRUE(list_records(*db, {.kind = "goal"}, std::nullopt, 10, "asc").records.empty());
  const std::vector<Memory> page =
      list_records(*db, {.namespace_ = "ns"}, std::nullopt, 10, "asc").records;
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].text, "sealed one");
  EXPECT_EQ(page[0].metadata, (nlohmann::json{{"kind", "goal"}}));
  EXPECT_EQ(list_memories(*db, 10, 0, {.namespace_ = "ns"}, "created_at").memories.at(0).text,
            "sealed one");
  // A row that does not open is damaged: left out of every listing, the
  // keyset page filled from the rows after it.
  store_memory(*db, {.rid = "2", .text = "sealed two", .namespace_ = "ns"});
  store_memory(*db, {.rid = "3", .text = "sealed three", .namespace_ = "ns"});
  // Plain text in a sealed column does not open, which makes record 1 damaged.
  db->writer()->exec("UPDATE memories SET text = 'plain' WHERE rid = '1'");
  // Record 1 sorts first but is passed over. The page of one is filled with 2, and the cursor is
  // the rid of the record returned, not of the one skipped.
  const RecordPage first = list_records(*db, {}, std::nullopt, 1, "asc");
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0].rid, "2");
  EXPECT_EQ(first.next_cursor, "2");
  EXPECT_EQ(chain_head(*db, "ns")->rid, "3");
  // Damages the current head through its metadata this time; chain_head then falls back to 2.
  db->writer()->exec("UPDATE memories SET metadata = 'plain' WHERE rid = '3'");
  EXPECT_EQ(chain_head(*db, "ns")->rid, "2");
  // An offset page is not refilled: of three stored rows one is returned, as 1 and 3 are damaged.
  const MemoryPage page_of_all = list_memories(*db, 10, 0, {}, "created_at");
  ASSERT_EQ(page_of_all.memories.size(), 1u);
  EXPECT_EQ(page_of_all.memories[0].rid, "2");
  EXPECT_EQ(page_of_all.total, 3u);  // counted, as stored rows are
  // Asked for by itself, it says it is damaged.
  EXPECT_EQ(testing::error_text([&] { get(*db, "1"); }),
            "encryption error: record 1 is damaged: its stored text cannot be opened");
}

}  // namespace
}  // namespace vexlordb::memories
