/*
 * Checks the stale and upcoming listings against memories whose times are set relative to the
 * current clock. The fixture stores a memory through the shared test support, then overwrites
 * last_access or due_at with direct SQL, since the tests need times far from the moment of
 * storing. Table-driven cases cover windows, limits and namespaces, and further tests cover whole
 * records, damaged rows and NaN windows. The encrypted test uses a file database and repeats the
 * checks on opened text and on skipping damage.
 */
#include "sessions/temporal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::sessions {
namespace {

using testing::StoredMemory;
using testing::query_int;
using testing::store_memory;

constexpr double kDay = 86400.0;

// Keeps only the ids in listing order, so one comparison checks both the selection and the
// sorting.
std::vector<std::string> rids(const std::vector<memories::Memory>& list) {
  std::vector<std::string> out;
  for (const memories::Memory& m : list) out.push_back(m.rid);
  return out;
}

class TemporalTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  // A memory last accessed `idle_days` ago (negative: in the future).
  void add_accessed(const std::string& rid, double importance, double idle_days,
                    const std::string& status = "active", const std::string& ns = "default") {
    // The fields not set here keep the defaults of StoredMemory; last_access is overwritten after
    // the store.
    StoredMemory m;
    m.rid = rid;
    m.importance = importance;
    m.status = status;
    m.namespace_ = ns;
    store_memory(*db_, m);
    set(rid, "last_access", now_secs() - idle_days * kDay);
  }
  // A memory due in `due_days` days (none: no due time).
  void add_due(const std::string& rid, std::optional<double> due_days,
               const std::string& status = "active", const std::string& ns = "default") {
    StoredMemory m;
    m.rid = rid;
    m.status = status;
    m.namespace_ = ns;
    store_memory(*db_, m);
    // Without a value the memory is stored with no due time set, which is the case the IS NOT NULL
    // filter has to drop.
    if (due_days) set(rid, "due_at", now_secs() + *due_days * kDay);
  }
  // The column name is spliced into the statement because SQL parameters can stand only for
  // values; the value and the rid are bound.
  void set(const std::string& rid, const std::string& column, double value) {
    db_->write([&](Connection& c) {
      c.execute(str_cat("UPDATE memories SET ", column, " = ?1 WHERE rid = ?2"), value, rid);
    });
  }
  // Reads the first row without a filter, so it is meaningful only while the table holds a single
  // memory.
  double last_access() {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT last_access FROM memories");
    st.step();
    return st.column_double(0);
  }
  std::shared_ptr<VexlorDB> db_;
};

// Each rid states the importance and age that decide its fate. With 30 days, 0.30 at 31 days
// passes because the importance bound is inclusive, 0.29 fails even at 400 days, and 0.90 at 29
// days is too recent.
TEST_F(TemporalTest, StaleWindowAndImportanceBounds) {
  add_accessed("imp-0.30-old", 0.3, 31);
  add_accessed("imp-0.29-old", 0.29, 400);
  add_accessed("imp-0.90-recent", 0.9, 29);
  add_accessed("imp-0.80-old", 0.8, 60);
  add_accessed("imp-0.95-consolidated", 0.95, 60, "consolidated");
  add_accessed("imp-0.95-tombstoned", 0.95, 60, "tombstoned");
  add_accessed("imp-0.70-other-ns", 0.7, 60, "active", "other");
  // 0.001 days is 86.4 s: recent enough to miss the 30-day window, yet clearly before now when
  // days is 0.
  add_accessed("imp-0.60-just-now", 0.6, 0.001);
  // Half a day ahead of the clock, so it appears only when a negative window moves the cutoff past
  // it: days = -1 puts the cutoff one full day ahead.
  add_accessed("imp-0.50-future", 0.5, -0.5);

  struct Case {
    double days;
    uint64_t limit;
    std::optional<std::string> ns;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {30, 50, std::nullopt, {"imp-0.80-old", "imp-0.70-other-ns", "imp-0.30-old"}},
      {30, 50, "default", {"imp-0.80-old", "imp-0.30-old"}},
      {30, 50, "other", {"imp-0.70-other-ns"}},
      {30, 1, std::nullopt, {"imp-0.80-old"}},
      {30, 0, std::nullopt, {}},
      // days 0: everything accessed before now, important enough.
      {0, 50, "default",
       {"imp-0.90-recent", "imp-0.80-old", "imp-0.60-just-now", "imp-0.30-old"}},
      // A negative window puts the cutoff in the future.
      {-1, 50, "default",
       {"imp-0.90-recent", "imp-0.80-old", "imp-0.60-just-now", "imp-0.50-future",
        "imp-0.30-old"}},
      {-1, 2, "default", {"imp-0.90-recent", "imp-0.80-old"}},
      // A limit past the signed range means no limit.
      {30, UINT64_MAX, "default", {"imp-0.80-old", "imp-0.30-old"}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output, since every case runs the same assertion.
    SCOPED_TRACE(str_cat("days ", c.days, " limit ", c.limit, " ns ", c.ns.value_or("-")));
    EXPECT_EQ(rids(stale(*db_, c.days, c.limit, c.ns)), c.expected);
  }
}

// Windows of 8 and 7.99 days bracket "in-8d" to pin the upper end. "overdue" lies half a day back,
// and even -3 days does not list it: the range then runs from now down to an earlier end, which
// BETWEEN treats as empty.
TEST_F(TemporalTest, UpcomingWindowIsSoonestFirstAndSkipsThePast) {
  add_due("in-3d", 3);
  add_due("in-1d", 1);
  add_due("in-8d", 8);
  add_due("overdue", -0.5);
  add_due("undated", std::nullopt);
  add_due("in-2d-consolidated", 2, "consolidated");
  add_due("in-2d-tombstoned", 2, "tombstoned");
  add_due("in-2d-other-ns", 2, "active", "other");

  struct Case {
    double days;
    uint64_t limit;
    std::optional<std::string> ns;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {7, 50, std::nullopt, {"in-1d", "in-2d-other-ns", "in-3d"}},
      {7, 50, "default", {"in-1d", "in-3d"}},
      // The window is days x 86400 s from the call's clock, which reads
      // after the due times were set: a due time at exactly 8 days is in.
      {8, 50, "default", {"in-1d", "in-3d", "in-8d"}},
      {7.99, 50, "default", {"in-1d", "in-3d"}},
      {7, 1, std::nullopt, {"in-1d"}},
      {7, 0, std::nullopt, {}},
      {0, 50, std::nullopt, {}},
      {-3, 50, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat("days ", c.days, " limit ", c.limit, " ns ", c.ns.value_or("-")));
    EXPECT_EQ(rids(upcoming(*db_, c.days, c.limit, c.ns)), c.expected);
  }
}

// One memory qualifies for both listings: it was last accessed 90 days ago with importance 0.75,
// and it is due in 2 days. Both calls must therefore return the same complete record.
TEST_F(TemporalTest, RecordsAreWholeAndReadingChangesNothing) {
  StoredMemory m;
  m.rid = "whole";
  m.text = "renew the passport";
  m.importance = 0.75;
  m.metadata = {{"kind", "chore"}, {"n", 3}};
  store_memory(*db_, m);
  const double due = now_secs() + 2 * kDay;
  db_->write([&](Connection& c) {
    c.execute(
        "UPDATE memories SET last_access = ?1, access_count = 4, valence = -0.25, half_life = "
        "3600, certainty = 0.6, domain = 'admin', source = 'agent', emotional_state = 'calm', "
        "session_id = 's-1', due_at = ?2, temporal_kind = 'deadline', consolidated_into = NULL "
        "WHERE rid = 'whole'",
        now_secs() - 90 * kDay, due);
  });
  // Read back from the table rather than computed, so the check at the end can ask for exact
  // equality.
  const double last_access_before = last_access();

  // Both listings are built before the loop body first runs, so the checks after the loop cover
  // the effects of both calls.
  for (const std::vector<memories::Memory>& list :
       {stale(*db_, 30, 10, std::nullopt), upcoming(*db_, 7, 10, std::nullopt)}) {
    ASSERT_EQ(list.size(), 1u);
    const memories::Memory& r = list[0];
    EXPECT_EQ(r.rid, "whole");
    EXPECT_EQ(r.memory_type, "episodic");
    EXPECT_EQ(r.text, "renew the passport");
    EXPECT_DOUBLE_EQ(r.importance, 0.75);
    EXPECT_DOUBLE_EQ(r.valence, -0.25);
    EXPECT_DOUBLE_EQ(r.half_life, 3600.0);  // an integer in a REAL column
    EXPECT_EQ(r.access_count, 4);
    EXPECT_EQ(r.consolidation_status, "active");
    EXPECT_EQ(r.storage_tier, "hot");
    EXPECT_FALSE(r.consolidated_into);
    EXPECT_EQ(r.metadata, m.metadata);
    EXPECT_EQ(r.namespace_, "default");
    EXPECT_DOUBLE_EQ(r.certainty, 0.6);
    EXPECT_EQ(r.domain, "admin");
    EXPECT_EQ(r.source, "agent");
    EXPECT_EQ(r.emotional_state, "calm");
    EXPECT_EQ(r.session_id, "s-1");
    ASSERT_TRUE(r.due_at);
    EXPECT_DOUBLE_EQ(*r.due_at, due);
    EXPECT_EQ(r.temporal_kind, "deadline");
  }
  EXPECT_EQ(query_int(*db_, "SELECT access_count FROM memories"), 4);
  EXPECT_EQ(last_access(), last_access_before);
}

// Text in a REAL column, metadata that is not JSON, a text that is not
// UTF-8: the row is damaged, and left out.
TEST_F(TemporalTest, ADamagedRowIsLeftOut) {
  // Both memories would qualify at 30 days, so "bad" can be missing only because of its damage.
  add_accessed("good", 0.9, 60);
  add_accessed("bad", 0.5, 60);
  // SQLite keeps text that is not a number as text even in a REAL column, and the byte C1 never
  // occurs in valid UTF-8.
  for (const char* damage : {"valence = 'x'", "metadata = '{not json'",
                             "domain = CAST(x'C1' AS TEXT)"}) {
    db_->write([&](Connection& c) {
      // The first UPDATE resets the three columns on both rows, so each pass tests one kind of
      // damage without leftovers from the pass before.
      c.exec(str_cat("UPDATE memories SET valence = 0, metadata = '{}', domain = 'general'; "
                     "UPDATE memories SET ", damage, " WHERE rid = 'bad'"));
    });
    const std::vector<memories::Memory> list = stale(*db_, 30, 10, std::nullopt);
    ASSERT_EQ(list.size(), 1u) << damage;
    EXPECT_EQ(list[0].rid, "good");
  }
}

// The check on days comes before any query, so both calls throw instead of returning an empty list
// that would look like a valid answer.
TEST_F(TemporalTest, NanWindowIsRefused) {
  add_accessed("m", 0.9, 60);
  const double nan = std::nan("");
  EXPECT_THROW(stale(*db_, nan, 10, std::nullopt), VexlorDbError);
  EXPECT_THROW(upcoming(*db_, nan, 10, std::nullopt), VexlorDbError);
}

TEST(TemporalEncryptedTest, ListsOpenTextsAndMetadata) {
  testing::TempDir dir;
  auto db = VexlorDB::open_encrypted(dir.file("t.db"), 8, std::vector<uint8_t>(32, 7));
  StoredMemory m;
  m.rid = "sealed";
  m.text = "door code of the quokka shed";
  m.importance = 0.9;
  m.metadata = {{"room", "quokka annex"}};
  store_memory(*db, m);
  db->write([](Connection& c) {
    // 8,640,000 s is 100 days, well past the 30-day window, and a due time one hour ahead fits the
    // 1-day window of upcoming.
    c.execute("UPDATE memories SET last_access = last_access - 8640000, due_at = ?1",
              now_secs() + 3600.0);
  });
  // Searches the stored columns directly: a match would mean that the text or the metadata had
  // been written in the clear.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories WHERE text LIKE '%quokka shed%' OR "
                           "metadata LIKE '%quokka annex%'"),
            0);
  for (const std::vector<memories::Memory>& list :
       {stale(*db, 30, 10, std::nullopt), upcoming(*db, 1, 10, std::nullopt)}) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "door code of the quokka shed");
    EXPECT_EQ(list[0].metadata, m.metadata);
  }
  // A value that does not open is never returned: the damaged memory is
  // left out, and the page is filled from the memories after it.
  StoredMemory next = m;
  // A copy of the first memory that sorts after it in both listings: importance 0.5 against 0.9
  // for stale, and due in two hours against one for upcoming.
  next.rid = "next";
  next.importance = 0.5;
  store_memory(*db, next);
  db->write([](Connection& c) {
    // Limited to the new row, so the first memory keeps the times it was given above.
    c.execute("UPDATE memories SET last_access = last_access - 8640000, due_at = ?1 "
              "WHERE rid = 'next'",
              now_secs() + 7200.0);
    c.execute("UPDATE memories SET metadata = 'plain' WHERE rid = 'sealed'");
  });
  // With a limit of 1 the damaged memory would take the only place in either listing if it counted
  // towards the limit; "next" appears because skipped rows do not.
  for (const std::vector<memories::Memory>& list :
       {stale(*db, 30, 1, std::nullopt), upcoming(*db, 1, 1, std::nullopt)}) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rid, "next");
  }
}

}  // namespace
}  // namespace vexlordb::sessions
