#include "engine/scoring_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/test_util.h"
#include "engine/rowid_ranges.h"

namespace vexlordb {
namespace {

constexpr const char* kMemoriesTable =
    "CREATE TABLE memories (rid TEXT PRIMARY KEY, created_at REAL, importance REAL, "
    "half_life REAL, last_access REAL, valence REAL, consolidation_status TEXT, type TEXT, "
    "namespace TEXT, access_count INTEGER, certainty REAL, domain TEXT, source TEXT, "
    "emotional_state TEXT)";

class ScoringCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connection::open(":memory:");
    conn_.exec(kMemoriesTable);
  }
  void add(const char* rid, const char* status, const char* emotional = nullptr) {
    conn_.execute("INSERT INTO memories VALUES (?1, 1.5, 0.5, 60, 2.5, -0.2, ?2, 'episodic', "
                  "'ns', 3, 0.8, 'general', 'user', ?3)",
                  rid, status, emotional ? std::optional<std::string>(emotional) : std::nullopt);
  }
  Connection conn_;
};

TEST_F(ScoringCacheTest, LoadsEveryRecordThatIsNotTombstoned) {
  add("a", "active", "calm");
  add("b", "consolidated");
  add("c", "tombstoned");
  ScoringMap rows = load_scoring_cache(conn_, nullptr);
  ASSERT_EQ(rows.size(), 2u);
  const ScoringRow& a = rows.at("a");
  EXPECT_EQ(a.created_at, 1.5);
  EXPECT_EQ(a.last_access, 2.5);
  EXPECT_EQ(a.valence, -0.2);
  EXPECT_EQ(a.memory_type, "episodic");
  EXPECT_EQ(a.namespace_, "ns");
  EXPECT_EQ(a.access_count, 3);
  EXPECT_EQ(a.emotional_state, "calm");
  EXPECT_EQ(rows.at("b").emotional_state, std::nullopt);
}

// Every column is checked for its storage class alike: a value of another
// kind marks its row damaged (with no status, so it is in no order of the
// active rows) instead of being converted on the quiet or failing the load;
// the other rows load as they are.
TEST_F(ScoringCacheTest, WrongStorageClassInAnyColumnMarksTheRowDamaged) {
  const std::vector<std::string> updates = {
      "domain = NULL",         "domain = x'33'",         "access_count = 'x'",
      "access_count = 1.5",    "access_count = NULL", "importance = 'high'",
      "importance = NULL",     "emotional_state = x'07'","type = x'00'",
  };
  for (const std::string& update : updates) {
    conn_.exec("DELETE FROM memories");
    add("a", "active");
    add("b", "active");
    conn_.exec("UPDATE memories SET " + update + " WHERE rid = 'a'");
    const ScoringMap rows = load_scoring_cache(conn_, nullptr);
    ASSERT_EQ(rows.size(), 2u) << update;
    EXPECT_TRUE(rows.at("a").damaged) << update;
    EXPECT_EQ(rows.at("a").consolidation_status, "") << update;
    EXPECT_FALSE(rows.at("b").damaged) << update;
    const std::optional<ScoringRow> one = load_scoring_row(conn_, nullptr, "a");
    ASSERT_TRUE(one.has_value()) << update;
    EXPECT_TRUE(one->damaged) << update;
    const ScoringCache cache(rows);
    std::vector<std::string> active;
    cache.for_each_active_by_importance(-1.0, [&](const std::string& rid, const ScoringRow&) {
      active.push_back(rid);
      return true;
    });
    EXPECT_EQ(active, std::vector<std::string>{"b"}) << update;
  }
  // Integers in real columns are numbers like any other.
  conn_.exec("DELETE FROM memories");
  add("a", "active");
  conn_.exec("UPDATE memories SET importance = 1");
  EXPECT_EQ(load_scoring_cache(conn_, nullptr).at("a").importance, 1.0);
  EXPECT_FALSE(load_scoring_cache(conn_, nullptr).at("a").damaged);
}

// A file table spanning many rowids is read in ranges on several
// connections: every row that is not tombstoned is loaded once with its own
// values, wherever its rowid falls, and a bad value in any range fails the
// load.
TEST(ScoringCacheLoadTest, TableReadInRowidRangesLoadsEveryRowOnce) {
  testing::TempDir dir;
  Connection conn = Connection::open(dir.file("m.db"));
  conn.exec("PRAGMA journal_mode=WAL");
  conn.exec(kMemoriesTable);
  const int64_t gap = static_cast<int64_t>(kRowidsPerReader) / 3;
  std::map<std::string, double> expected;
  for (int64_t i = 0; i < 60; ++i) {
    const std::string rid = str_cat("r", i);
    const char* status = i % 7 == 3 ? "tombstoned" : i % 2 == 0 ? "active" : "consolidated";
    conn.execute("INSERT INTO memories VALUES (?1, 1.5, ?2, 60, 2.5, 0, ?3, 'episodic', 'ns', "
                 "?4, 0.8, 'general', 'user', NULL)",
                 rid, static_cast<double>(i) / 100, status, i);
    conn.execute("UPDATE memories SET rowid = ?1 WHERE rid = ?2", i * gap - 5 * gap, rid);
    if (std::string(status) != "tombstoned") expected[rid] = static_cast<double>(i) / 100;
  }
  ASSERT_GT(rowid_ranges(conn, "memories", 4).size(), 1u);

  const ScoringMap rows = load_scoring_cache(conn, nullptr);
  ASSERT_EQ(rows.size(), expected.size());
  for (const auto& [rid, importance] : expected) {
    ASSERT_TRUE(rows.count(rid)) << rid;
    EXPECT_EQ(rows.at(rid).importance, importance) << rid;
    EXPECT_EQ(rows.at(rid).access_count, std::stoi(rid.substr(1))) << rid;
  }

  conn.exec("UPDATE memories SET domain = NULL WHERE rid = 'r58'");
  const ScoringMap again = load_scoring_cache(conn, nullptr);
  ASSERT_EQ(again.size(), expected.size());
  EXPECT_TRUE(again.at("r58").damaged);
  EXPECT_FALSE(again.at("r56").damaged);
}

TEST_F(ScoringCacheTest, OneRowByRidWhateverItsStatus) {
  add("t", "tombstoned", "calm");
  std::optional<ScoringRow> row = load_scoring_row(conn_, nullptr, "t");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->consolidation_status, "tombstoned");
  EXPECT_EQ(row->half_life, 60);
  EXPECT_EQ(row->certainty, 0.8);
  EXPECT_EQ(row->source, "user");
  EXPECT_EQ(row->emotional_state, "calm");
  EXPECT_FALSE(load_scoring_row(conn_, nullptr, "missing").has_value());
  conn_.exec("UPDATE memories SET type = NULL");
  EXPECT_TRUE(load_scoring_row(conn_, nullptr, "t")->damaged);
}

TEST_F(ScoringCacheTest, InsertReplacesAndRemoveIgnoresUnknown) {
  ScoringCache cache;
  ScoringRow row;
  row.importance = 0.1;
  cache.insert("r", row);
  row.importance = 0.9;
  cache.insert("r", row);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.with_read([](const ScoringMap& m) { return m.at("r").importance; }), 0.9);
  cache.remove("unknown");
  EXPECT_EQ(cache.size(), 1u);
  cache.remove("r");
  EXPECT_EQ(cache.size(), 0u);
}

// A handle reaches its row through updates and replacements by the same
// rid, and never again once the row is removed, even when a later row
// takes its place.
TEST_F(ScoringCacheTest, HandlesReachTheirRowUntilItIsRemoved) {
  ScoringCache cache;
  ScoringRow row;
  row.memory_type = "episodic";
  cache.insert("a", row);
  cache.insert("b", row);
  auto handle = [&](const char* rid) {
    return cache.with_read([&](const ScoringMap&) { return cache.find_locked(rid).second; });
  };
  // The rid the handle reaches now, "" for none, and its type.
  auto reached = [&](ScoringHandle h) {
    return cache.with_read([&](const ScoringMap&) {
      const ScoringMap::value_type* entry = cache.entry_locked(h);
      return entry == nullptr ? std::string() : entry->first + ":" + entry->second.memory_type;
    });
  };
  const ScoringHandle a = handle("a");
  const ScoringHandle b = handle("b");
  cache.with_write([](ScoringWriter& w) {
    w.update("a", [](ScoringRow& r) { r.memory_type = "semantic"; });
  });
  EXPECT_EQ(reached(a), "a:semantic");
  row.memory_type = "procedural";
  cache.insert("a", row);  // replaced by the same rid
  EXPECT_EQ(reached(a), "a:procedural");

  cache.remove("a");
  EXPECT_EQ(reached(a), "");
  cache.insert("c", row);  // takes the freed place
  const ScoringHandle c = handle("c");
  EXPECT_EQ(c.place, a.place);
  EXPECT_EQ(reached(a), "");
  EXPECT_EQ(reached(c), "c:procedural");
  cache.insert("a", row);  // back, in another place or generation
  EXPECT_EQ(reached(a), "");
  EXPECT_EQ(reached(handle("a")), "a:procedural");
  EXPECT_EQ(reached(b), "b:episodic");
  EXPECT_EQ(reached(ScoringHandle{1000, 0}), "");

  ScoringMap reloaded;
  reloaded.emplace("b", row);
  cache.with_write([&](ScoringWriter& w) { w.replace_all(std::move(reloaded)); });
  EXPECT_EQ(reached(b), "");
  EXPECT_EQ(reached(c), "");
  EXPECT_EQ(reached(handle("b")), "b:procedural");
}

ScoringRow row_of(double importance, std::string status = "active") {
  ScoringRow row;
  row.importance = importance;
  row.consolidation_status = std::move(status);
  return row;
}

// The rids the importance walk yields, from `min` down.
std::vector<std::string> by_importance(const ScoringCache& cache, double min) {
  std::vector<std::string> out;
  cache.for_each_active_by_importance(min, [&](const std::string& rid, const ScoringRow&) {
    out.push_back(rid);
    return true;
  });
  return out;
}

TEST(ScoringCacheOrderTest, WalksActiveRowsByImportanceThroughEveryKindOfWrite) {
  ScoringCache cache(ScoringMap{{"a", row_of(0.5)}, {"b", row_of(0.9)}});
  cache.insert("c", row_of(0.7));
  cache.insert("d", row_of(0.95, "consolidated"));  // only active rows are walked
  cache.insert("e", row_of(std::nan("")));           // a NaN importance is never walked
  cache.insert("f", row_of(0.5));                    // equal importance: rid order
  EXPECT_EQ(by_importance(cache, 0.0), (std::vector<std::string>{"b", "c", "a", "f"}));
  EXPECT_EQ(by_importance(cache, 0.6), (std::vector<std::string>{"b", "c"}));

  cache.insert("b", row_of(0.1));  // a replaced row moves
  cache.with_write([](ScoringWriter& rows) {
    rows.update("a", [](ScoringRow& r) { r.importance = 0.99; });
    rows.update("d", [](ScoringRow& r) { r.consolidation_status = "active"; });
    rows.update("c", [](ScoringRow& r) { r.consolidation_status = "consolidated"; });
    EXPECT_FALSE(rows.update("zz", [](ScoringRow&) {}));
  });
  cache.remove("f");
  EXPECT_EQ(by_importance(cache, 0.0), (std::vector<std::string>{"a", "d", "b"}));

  cache.with_write([](ScoringWriter& rows) { rows.replace_all({{"g", row_of(0.3)}}); });
  EXPECT_EQ(by_importance(cache, 0.0), (std::vector<std::string>{"g"}));
  // The walk stops when the callback says so.
  cache.insert("h", row_of(0.4));
  std::vector<std::string> first;
  cache.for_each_active_by_importance(0.0, [&](const std::string& rid, const ScoringRow&) {
    first.push_back(rid);
    return false;
  });
  EXPECT_EQ(first, (std::vector<std::string>{"h"}));
  EXPECT_DOUBLE_EQ(cache.importance_sum(), 0.3 + 0.4);
}

// The row listener hears of every row added or replaced and every row whose
// importance changed, once per hold of the write lock, before the lock is
// released; what it sets of a row's graph slot stays.
TEST(ScoringCacheOrderTest, RowsReachTheListenerPerHold) {
  ScoringCache cache(ScoringMap{{"a", row_of(0.5)}, {"b", row_of(0.6)}});
  using Heard = std::vector<std::pair<std::string, double>>;
  std::vector<Heard> heard;
  uint32_t next_slot = 1;
  cache.set_row_listener([&](ScoringCache::ChangedRows rows) {
    Heard hold;
    for (ScoringMap::value_type* row : rows) {
      hold.emplace_back(row->first, row->second.importance);
      row->second.graph_epoch = 7;
      row->second.graph_slot = next_slot++;
    }
    heard.push_back(hold);
  });
  cache.insert("c", row_of(0.7));
  cache.insert("b", row_of(0.6, "consolidated"));  // replaced, same importance
  cache.with_write([](ScoringWriter& rows) {
    rows.update("a", [](ScoringRow& r) { r.importance = 0.9; });
    rows.update("c", [](ScoringRow& r) { r.valence = 0.8; });  // not the importance
    rows.insert("d", row_of(0.1));
    rows.update("d", [](ScoringRow& r) { r.importance = 0.2; });  // noted twice
    rows.insert("e", row_of(0.1));
    rows.remove("e");  // gone before the hold ends
  });
  cache.with_write([](ScoringWriter& rows) {
    rows.update("b", [](ScoringRow& r) { r.last_access = 5; });
  });
  EXPECT_EQ(heard, (std::vector<Heard>{{{"c", 0.7}}, {{"b", 0.6}}, {{"a", 0.9}, {"d", 0.2}}}));
  const auto slot_of = [&](const std::string& rid) {
    return cache.with_read([&](const ScoringMap& rows) { return rows.at(rid).graph_slot; });
  };
  EXPECT_EQ(slot_of("a"), 3u);
  EXPECT_EQ(slot_of("c"), 1u);
  cache.with_write([](ScoringWriter& rows) { rows.replace_all({{"f", row_of(0.3)}}); });
  EXPECT_EQ(heard.back(), (Heard{{"f", 0.3}}));
}

ScoringRow charged(double valence, double importance, std::string status = "active") {
  ScoringRow row = row_of(importance, std::move(status));
  row.valence = valence;
  return row;
}

std::vector<std::string> by_charge(const ScoringCache& cache, bool positive) {
  std::vector<std::string> out;
  cache.for_each_active_by_charge(positive, [&](const std::string& rid, const ScoringRow&) {
    out.push_back(rid);
    return true;
  });
  return out;
}

TEST(ScoringCacheOrderTest, WalksChargedRowsBySignAndWeight) {
  ScoringCache cache(ScoringMap{{"a", charged(0.5, 1.0)}, {"b", charged(0.9, 1.0)}});
  cache.insert("c", charged(-0.8, 0.5));
  cache.insert("d", charged(0.39, 1.0));                  // too mild
  cache.insert("e", charged(0.9, 1.0, "consolidated"));   // not active
  cache.insert("f", charged(-0.4, 0.6));
  EXPECT_EQ(by_charge(cache, true), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(by_charge(cache, false), (std::vector<std::string>{"c", "f"}));

  cache.with_write([](ScoringWriter& rows) {
    rows.update("a", [](ScoringRow& r) { r.valence = -0.95; });  // changes sides
    rows.update("d", [](ScoringRow& r) { r.valence = 0.6; });
  });
  cache.remove("c");
  EXPECT_EQ(by_charge(cache, true), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(by_charge(cache, false), (std::vector<std::string>{"a", "f"}));
  cache.with_write([](ScoringWriter& rows) { rows.replace_all({{"g", charged(-0.5, 1.0)}}); });
  EXPECT_EQ(by_charge(cache, true), std::vector<std::string>{});
  EXPECT_EQ(by_charge(cache, false), std::vector<std::string>{"g"});
}

// An update of fields outside the orders (a reinforcement's) leaves the
// orders, their version and the importance sum exactly as they were; one
// of an order's fields moves the row.
TEST(ScoringCacheOrderTest, OnlyUpdatesOfOrderFieldsMoveARow) {
  struct Case {
    const char* name;
    void (*change)(ScoringRow&);
    bool order_moves;
  };
  const Case cases[] = {
      {"access fields", [](ScoringRow& r) { r.half_life *= 1.2; r.last_access = 9; ++r.access_count; },
       false},
      {"importance", [](ScoringRow& r) { r.importance = 0.05; }, true},
      {"status", [](ScoringRow& r) { r.consolidation_status = "consolidated"; }, true},
      {"valence", [](ScoringRow& r) { r.valence = 0.9; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoringCache cache(ScoringMap{{"a", row_of(0.1)}, {"b", row_of(0.3)}, {"c", row_of(0.7)}});
    const uint64_t version = cache.importance_order_version();
    const double sum = cache.importance_sum();
    cache.with_write([&](ScoringWriter& rows) { EXPECT_TRUE(rows.update("b", c.change)); });
    EXPECT_EQ(cache.importance_order_version() != version, c.order_moves);
    if (!c.order_moves) {
      EXPECT_EQ(by_importance(cache, 0.0), (std::vector<std::string>{"c", "b", "a"}));
    }
    if (std::string_view(c.name) != "importance") {
      EXPECT_EQ(cache.importance_sum(), sum);
    }
    EXPECT_EQ(by_charge(cache, true).size(), std::string_view(c.name) == "valence" ? 1u : 0u);
  }
}

// The head version moves for a change of the order at or before the
// watched row (at equal importance the rid decides) and for none after it;
// with no row watched, for every change of the order.
TEST(ScoringCacheOrderTest, HeadVersionMovesOnlyForChangesUpToTheWatchedRow) {
  using Rows = std::function<void(ScoringWriter&)>;
  auto set_importance = [](std::string rid, double importance) -> Rows {
    return [=](ScoringWriter& w) { w.update(rid, [&](ScoringRow& r) { r.importance = importance; }); };
  };
  struct Case {
    const char* name;
    Rows change;
    bool moves;
    bool order_changes = true;  // some key placed in or taken from the order
  };
  // Order: a 0.9, b 0.7, c 0.5, d 0.5, e 0.3; the watched row is c.
  const Case cases[] = {
      {"insert after", [](ScoringWriter& w) { w.insert("z", row_of(0.4)); }, false},
      {"insert at equal importance, rid after", [](ScoringWriter& w) { w.insert("cc", row_of(0.5)); }, false},
      {"insert at equal importance, rid before", [](ScoringWriter& w) { w.insert("bb", row_of(0.5)); }, true},
      {"insert before", [](ScoringWriter& w) { w.insert("x", row_of(0.8)); }, true},
      {"inactive row inserted", [](ScoringWriter& w) { w.insert("y", row_of(0.95, "consolidated")); }, false,
       false},
      {"remove after", [](ScoringWriter& w) { w.remove("d"); }, false},
      {"remove the watched row", [](ScoringWriter& w) { w.remove("c"); }, true},
      {"remove before", [](ScoringWriter& w) { w.remove("a"); }, true},
      {"row after moves within the tail", set_importance("e", 0.2), false},
      {"row after moves into the head", set_importance("e", 0.6), true},
      {"row of the head moves out", set_importance("a", 0.1), true},
      {"watched row moves", set_importance("c", 0.45), true},
      {"row of the head leaves the order",
       [](ScoringWriter& w) { w.update("b", [](ScoringRow& r) { r.consolidation_status = "consolidated"; }); },
       true},
      {"row of the head reinforced",
       [](ScoringWriter& w) { w.update("a", [](ScoringRow& r) { ++r.access_count; r.last_access = 5; }); },
       false, false},
      {"row of the head replaced", [](ScoringWriter& w) { w.insert("b", row_of(0.7)); }, true},
      {"replace all", [](ScoringWriter& w) { w.replace_all({{"a", row_of(0.9)}}); }, true},
  };
  auto make = [] {
    return ScoringCache(ScoringMap{{"a", row_of(0.9)}, {"b", row_of(0.7)}, {"c", row_of(0.5)},
                                   {"d", row_of(0.5)}, {"e", row_of(0.3)}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoringCache cache = make();
    const std::optional<uint64_t> head =
        cache.watch_importance_head(cache.importance_order_version(), std::pair(0.5, "c"));
    ASSERT_TRUE(head);
    cache.with_write(c.change);
    EXPECT_EQ(cache.importance_head_version() != *head, c.moves);
    // Watching nothing, any change of the order moves it.
    ScoringCache whole = make();
    const std::optional<uint64_t> all =
        whole.watch_importance_head(whole.importance_order_version(), std::nullopt);
    whole.with_write(c.change);
    EXPECT_EQ(whole.importance_head_version() != *all, c.order_changes);
  }
  // A watch of an order that moved since is refused; watching another row
  // moves the version, watching the same one again does not.
  ScoringCache cache = make();
  const uint64_t order = cache.importance_order_version();
  cache.insert("z", row_of(0.1));
  EXPECT_FALSE(cache.watch_importance_head(order, std::pair(0.5, "c")));
  const uint64_t first = *cache.watch_importance_head(cache.importance_order_version(), std::pair(0.5, "c"));
  EXPECT_EQ(*cache.watch_importance_head(cache.importance_order_version(), std::pair(0.5, "c")), first);
  EXPECT_NE(*cache.watch_importance_head(cache.importance_order_version(), std::pair(0.5, "d")), first);
}

// A cache replaced whole (its order sorted on several threads) walks as
// one filled row by row.
TEST(ScoringCacheOrderTest, ReplaceAllOrdersAsInserts) {
  ScoringMap rows;
  ScoringCache inserted;
  for (int i = 0; i < 40000; ++i) {
    const ScoringRow row = row_of((i % 7) / 7.0, i % 11 == 0 ? "consolidated" : "active");
    rows.emplace(str_cat("r", i), row);
    inserted.insert(str_cat("r", i), row);
  }
  ScoringCache replaced;
  replaced.with_write([&](ScoringWriter& w) { w.replace_all(rows); });
  EXPECT_EQ(by_importance(replaced, 0.0), by_importance(inserted, 0.0));
  EXPECT_NEAR(replaced.importance_sum(), inserted.importance_sum(), 1e-6);
}

}  // namespace
}  // namespace vexlordb
