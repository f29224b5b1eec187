#include "vector/delta_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "vector/vector_test_support.h"

namespace vexlordb {
namespace {

using namespace std::chrono_literals;
using testing_support::random_vectors;
using testing_support::row;

constexpr HnswIndex::Seed kDeltaSeed = {11, 22, 33, 44};

std::vector<float> axis(size_t dim, size_t i, float scale = 1.0f) {
  std::vector<float> v(dim, 0.0f);
  v[i % dim] = scale;
  return v;
}

std::vector<std::string> rids_of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.rid);
  return out;
}

std::shared_ptr<DeltaIndex> make_delta(size_t dim, size_t capacity,
                                       std::chrono::nanoseconds max_age = 1h) {
  return DeltaIndex::from_cold_with_age(HnswIndex(dim, kDeltaSeed), capacity, max_age);
}

std::string error_text(const std::function<void()>& f, ErrorKind expected_kind) {
  try {
    f();
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), expected_kind);
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// The capacity says when compaction is due; only the memory bound refuses
// vectors, and never a tombstone.
TEST(DeltaIndexTest, CapacitySchedulesCompactionAndMemoryBoundsAppends) {
  auto delta = make_delta(4, 256);
  EXPECT_EQ(delta->wake_threshold(), 204u);
  EXPECT_GT(delta->max_entries(), 100000u);
  for (uint64_t i = 1; i <= 300; ++i) {
    ASSERT_TRUE(delta->append_inner(str_cat("r", i), axis(4, i), i, true)) << i;
    EXPECT_EQ(delta->should_compact(), i >= 128) << i;
  }

  DeltaIndex bounded(HnswIndex(4, kDeltaSeed), 256, 1h, /*memory_limit=*/0);
  EXPECT_EQ(bounded.max_entries(), 256u);
  for (uint64_t i = 1; i <= 256; ++i) {
    ASSERT_TRUE(bounded.append_inner(str_cat("r", i), axis(4, i), i, false)) << i;
  }
  EXPECT_EQ(error_text([&] { bounded.append_inner("r257", axis(4, 1), 257, true); },
                       ErrorKind::Backpressure),
            "ingest queue full (256 pending ops, max=256); retry after 50ms");
  EXPECT_FALSE(bounded.tombstone("other", 300));
  EXPECT_EQ(bounded.delta_len(), 257u);
  // Publishing staged entries never needs room.
  std::vector<std::pair<std::string, uint64_t>> staged;
  for (uint64_t i = 1; i <= 256; ++i) staged.emplace_back(str_cat("r", i), i);
  EXPECT_EQ(bounded.publish_all(staged), 256u);
  EXPECT_EQ(bounded.publish_all(staged), 0u) << "already published";
}

// A capacity of 0 makes compaction always due and refuses nothing.
TEST(DeltaIndexTest, ZeroCapacity) {
  auto delta = make_delta(4, 0);
  EXPECT_TRUE(delta->should_compact());
  EXPECT_TRUE(delta->append_inner("a", axis(4, 0), 1, true));
  EXPECT_FALSE(delta->tombstone("b", 2));
  EXPECT_EQ(delta->delta_len(), 2u);
}

TEST(DeltaIndexTest, DimensionChecksComeFirst) {
  auto delta = make_delta(64, 4);
  EXPECT_EQ(error_text([&] { delta->search(std::vector<float>(3, 1.0f), 5); },
                       ErrorKind::InvalidInput),
            "invalid input: query dimension mismatch: expected 64, got 3");
  EXPECT_EQ(error_text([&] { delta->append_inner("a", std::vector<float>(3, 1.0f), 1, true); },
                       ErrorKind::InvalidInput),
            "invalid input: embedding dimension mismatch: expected 64, got 3");
  EXPECT_EQ(delta->delta_len(), 0u);
}

// A batch appended whole makes the entries append_inner makes, one by one;
// a vector of the wrong length, or a batch the list has no room for,
// appends nothing.
TEST(DeltaIndexTest, AppendPublishedAddsTheWholeBatchOrNothing) {
  constexpr size_t kDim = 128;  // vectors of this length get codes
  auto one_by_one = make_delta(kDim, 16);
  DeltaIndex batched(HnswIndex(kDim, kDeltaSeed), 16, 1h, /*memory_limit=*/0);
  ASSERT_EQ(batched.max_entries(), 16u);
  const std::vector<float> vectors = random_vectors(12, kDim, 5);
  std::vector<DeltaEntry> batch;
  for (size_t i = 0; i < 12; ++i) {
    const std::span<const float> v = row(vectors, i, kDim);
    one_by_one->append_inner(str_cat("r", i), v, i + 1, true);
    batch.push_back(DeltaIndex::published_entry(str_cat("r", i), {v.begin(), v.end()}));
    batch.back().seq = i + 1;
  }

  std::vector<DeltaEntry> wrong = batch;
  wrong[5].vector.pop_back();
  EXPECT_EQ(error_text([&] { batched.append_published(wrong); }, ErrorKind::InvalidInput),
            "invalid input: embedding dimension mismatch: expected 128, got 127");
  std::vector<DeltaEntry> too_many = batch;
  too_many.insert(too_many.end(), batch.begin(), batch.begin() + 5);
  EXPECT_EQ(error_text([&] { batched.append_published(too_many); }, ErrorKind::Backpressure),
            "ingest queue full (0 pending ops, max=16); retry after 50ms");
  EXPECT_EQ(batched.delta_len(), 0u);

  batched.append_published(batch);
  const std::vector<DeltaEntry> made = batched.entries(), expected = one_by_one->entries();
  ASSERT_EQ(made.size(), expected.size());
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(std::tie(made[i].rid, made[i].vector, made[i].norm, made[i].seq, made[i].published,
                       made[i].rid_hash, made[i].code, made[i].code_bound.scale,
                       made[i].code_bound.error),
              std::tie(expected[i].rid, expected[i].vector, expected[i].norm, expected[i].seq,
                       expected[i].published, expected[i].rid_hash, expected[i].code,
                       expected[i].code_bound.scale, expected[i].code_bound.error))
        << i;
  }
  for (size_t i = 0; i < 12; ++i) {
    const auto hits = batched.search(row(vectors, i, kDim), 3);
    EXPECT_EQ(hits, one_by_one->search(row(vectors, i, kDim), 3)) << i;
    EXPECT_EQ(hits.front().rid, str_cat("r", i));
  }
  EXPECT_TRUE(batched.should_compact());
}

TEST(DeltaIndexTest, AppendPublishRemove) {
  auto delta = make_delta(4, 16);
  EXPECT_TRUE(delta->append_inner("a", axis(4, 0), 1, false));
  EXPECT_FALSE(delta->append_inner("a", axis(4, 1), 1, true)) << "same rid and seq";
  EXPECT_EQ(delta->delta_len(), 1u);

  // Unpublished: invisible.
  EXPECT_TRUE(delta->search(axis(4, 0), 5).empty());
  EXPECT_FALSE(delta->publish("a", 2));
  EXPECT_TRUE(delta->publish("a", 1));
  EXPECT_FALSE(delta->publish("a", 1)) << "already published";
  const auto hits = delta->search(axis(4, 0), 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (VectorHit{"a", 0.0}));

  // A staged entry taken back disappears.
  EXPECT_TRUE(delta->append_inner("b", axis(4, 1), 2, false));
  EXPECT_TRUE(delta->remove_appended("b", 2));
  EXPECT_FALSE(delta->remove_appended("b", 2));
  EXPECT_EQ(delta->delta_len(), 1u);
  EXPECT_EQ(delta->len(), 1u);
}

// A stage taken back whole removes its own entries and nothing else: not a
// published entry, not another stage's.
TEST(DeltaIndexTest, RemoveAllAppendedTakesBackOnlyTheStagedEntries) {
  auto delta = make_delta(4, 16);
  delta->append_inner("kept", axis(4, 0), 1, true);
  delta->append_inner("s1", axis(4, 1), 2, false);
  delta->append_inner("other stage", axis(4, 2), 3, false);
  delta->append_inner("s2", axis(4, 3), 4, false);
  delta->append_inner("published", axis(4, 1), 5, true);
  const std::vector<std::pair<std::string, uint64_t>> stage = {
      {"s1", 2}, {"s2", 4}, {"published", 5}, {"never appended", 6}, {"s1", 9}};
  EXPECT_EQ(delta->remove_all_appended(stage), 2u);
  EXPECT_EQ(delta->remove_all_appended(stage), 0u);
  std::vector<std::string> left;
  for (const DeltaEntry& e : delta->entries()) left.push_back(e.rid);
  EXPECT_EQ(left, (std::vector<std::string>{"kept", "other stage", "published"}));
  EXPECT_TRUE(delta->publish("other stage", 3));
}

// Entries published together appear to a search together.
TEST(DeltaIndexTest, PublishAllIsSeenWholeOrNotAtAll) {
  constexpr uint64_t kStaged = 64;
  auto delta = make_delta(4, 16);
  std::vector<std::pair<std::string, uint64_t>> staged;
  for (uint64_t i = 1; i <= kStaged; ++i) {
    ASSERT_TRUE(delta->append_inner(str_cat("b", i), axis(4, i % 4), i, false));
    staged.emplace_back(str_cat("b", i), i);
  }
  std::atomic<bool> done{false};
  std::atomic<size_t> torn{0};
  std::thread searcher([&] {
    while (!done) {
      const size_t seen = delta->search(axis(4, 0), 2 * kStaged).size();
      if (seen != 0 && seen != kStaged) ++torn;
    }
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(delta->publish_all(staged), kStaged);
  std::this_thread::sleep_for(2ms);
  done = true;
  searcher.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(delta->search(axis(4, 0), 2 * kStaged).size(), kStaged);
}

// A delta index over a cold index of "cold-only" (axis 0, length 2), "both"
// (axis 1) and "hidden-cold" (axis 0), with an empty list.
std::shared_ptr<DeltaIndex> over_three_cold_rids(size_t dim) {
  HnswIndex cold(dim, kDeltaSeed);
  cold.insert("cold-only", axis(dim, 0, 2.0f));
  cold.insert("both", axis(dim, 1));
  cold.insert("hidden-cold", axis(dim, 0));
  return DeltaIndex::from_cold_with_age(std::move(cold), 64, 1h);
}

TEST(DeltaIndexTest, SeqWinsMerge) {
  const size_t dim = 4;
  auto delta = over_three_cold_rids(dim);
  const std::vector<float> q = {1, 0.5f, 0, 0};

  // A rid in both cold and delta comes back once, with the delta distance.
  delta->append_inner("both", axis(dim, 0), 1, true);
  // Vector then tombstone: hidden (the tombstone takes over the entry).
  delta->append_inner("vt", axis(dim, 0), 2, true);
  EXPECT_TRUE(delta->tombstone("vt", 3));
  // Tombstone then vector: found with its exact distance.
  EXPECT_FALSE(delta->tombstone("tv", 4));
  delta->append_inner("tv", axis(dim, 1), 5, true);
  // A later vector of the same rid wins over an earlier one, whatever the
  // list order.
  delta->append_inner("late", axis(dim, 2), 9, true);
  delta->append_inner("late", axis(dim, 0), 7, true);
  // A tombstone hides what the cold index holds.
  EXPECT_FALSE(delta->tombstone("hidden-cold", 10));

  const auto hits = delta->search(q, 10);
  std::map<std::string, double> by_rid;
  for (const auto& h : hits) {
    EXPECT_TRUE(by_rid.emplace(h.rid, h.distance).second) << "duplicate " << h.rid;
  }
  const double d_axis0 = testing_support::exact_distance(q, axis(dim, 0));
  const double d_axis1 = testing_support::exact_distance(q, axis(dim, 1));
  const double d_axis2 = testing_support::exact_distance(q, axis(dim, 2));
  EXPECT_EQ(by_rid.count("vt"), 0u);
  EXPECT_EQ(by_rid.count("hidden-cold"), 0u);
  EXPECT_EQ(by_rid.at("both"), d_axis0);
  EXPECT_EQ(by_rid.at("tv"), d_axis1);
  EXPECT_EQ(by_rid.at("late"), d_axis2);
  EXPECT_EQ(by_rid.at("cold-only"), d_axis0);
  EXPECT_EQ(hits.size(), 4u);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);

  // k limits the merged list; k = 0 gives nothing.
  EXPECT_EQ(delta->search(q, 2).size(), 2u);
  EXPECT_TRUE(delta->search(q, 0).empty());
}

// vectors_of serves each rid the vector a search ranks it by, and a change
// to the list is seen by the next search and lookup at once.
TEST(DeltaIndexTest, VectorsOfServesWhatSearchSees) {
  const size_t dim = 4;
  auto delta = over_three_cold_rids(dim);
  delta->append_inner("both", axis(dim, 0), 1, true);
  delta->append_inner("vt", axis(dim, 0), 2, true);
  delta->tombstone("vt", 3);
  delta->append_inner("late", axis(dim, 2), 9, true);
  delta->append_inner("late", axis(dim, 0), 7, true);
  delta->append_inner("staged", axis(dim, 3), 11, false);
  delta->tombstone("hidden-cold", 10);

  const std::vector<std::pair<std::string, std::vector<float>>> cases = {
      {"both", axis(dim, 0)},  {"vt", {}},          {"late", axis(dim, 2)},
      {"hidden-cold", {}},     {"cold-only", axis(dim, 0, 2.0f)},
      {"staged", {}},          {"absent", {}},      {"both", axis(dim, 0)}};
  std::vector<std::string> rids;
  for (const auto& c : cases) rids.push_back(c.first);
  const std::vector<std::vector<float>> got = delta->vectors_of(rids);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;

  const std::vector<float> q = axis(dim, 3);
  EXPECT_EQ(rids_of(delta->search(q, 10)).size(), 3u);
  const uint64_t before = delta->changes();
  ASSERT_TRUE(delta->publish("staged", 11));
  EXPECT_GT(delta->changes(), before);
  EXPECT_EQ(rids_of(delta->search(q, 1)), std::vector<std::string>{"staged"});
  EXPECT_EQ(delta->vectors_of(std::vector<std::string>{"staged"})[0], axis(dim, 3));
  delta->tombstone("staged", 12);
  EXPECT_EQ(rids_of(delta->search(q, 10)).size(), 3u);
}

// The record of changed rids names every rid whose served vector a change
// may have moved (and only those); a seal or a fold names none; a cold
// index installed whole, or more changes than the record keeps, cut it
// off before them.
TEST(DeltaIndexTest, ChangedSinceNamesTheRidsWhoseVectorsChanged) {
  const size_t dim = 4;
  auto delta = over_three_cold_rids(dim);
  using Hashes = std::set<uint64_t>;
  auto changed = [&](uint64_t since) -> std::optional<Hashes> {
    Hashes out;
    const std::optional<uint64_t> through =
        delta->changed_since(since, [&](uint64_t hash) { out.insert(hash); });
    if (!through) return std::nullopt;
    EXPECT_EQ(*through, delta->changes());
    return out;
  };
  auto hashes = [](std::initializer_list<const char*> rids) {
    Hashes out;
    for (const char* rid : rids) out.insert(DeltaIndex::rid_hash(rid));
    return out;
  };
  const uint64_t start = delta->changes();
  delta->append_inner("a", axis(dim, 0), 1, true);
  for (int i = 0; i < 3; ++i) delta->append_inner(str_cat("staged", i), axis(dim, 1), 2 + i, false);
  EXPECT_EQ(changed(start), hashes({"a"}));  // staged entries serve nothing yet
  delta->tombstone("cold-only", 5);
  delta->publish("staged0", 2);
  const std::vector<std::pair<std::string, uint64_t>> batch = {{"staged1", 3}};
  delta->publish_all(batch);
  delta->remove_appended("staged2", 4);  // never published
  delta->remove_appended("a", 1);
  const uint64_t before_fold = delta->changes();
  EXPECT_EQ(changed(start), hashes({"a", "cold-only", "staged0", "staged1"}));
  EXPECT_EQ(changed(before_fold), Hashes{});

  ASSERT_EQ(delta->compact(), 3u);
  EXPECT_GT(delta->changes(), before_fold);
  EXPECT_EQ(changed(before_fold), Hashes{});
  EXPECT_EQ(changed(start), hashes({"a", "cold-only", "staged0", "staged1"}));

  const uint64_t before_install = delta->changes();
  delta->install_cold(HnswIndex(dim, kDeltaSeed));
  EXPECT_EQ(changed(before_install), std::nullopt);
  EXPECT_EQ(changed(delta->changes()), Hashes{});

  const uint64_t before_overrun = delta->changes();
  for (size_t i = 0; i <= DeltaIndex::kChangeRecord; ++i) {
    delta->append_inner(str_cat("n", i), axis(dim, 2), 10 + i, true);
  }
  EXPECT_EQ(changed(before_overrun), std::nullopt);  // n0 left the record
  EXPECT_EQ(changed(before_overrun + 1)->size(), DeltaIndex::kChangeRecord);
  const std::optional<Hashes> last = changed(delta->changes() - 1);
  EXPECT_EQ(last, Hashes{DeltaIndex::rid_hash(str_cat("n", DeltaIndex::kChangeRecord))});
}

// A batch staging many vectors while searches run: the staged entries stay
// hidden until published together, and searches that kept what the list
// decided stay sound while the list's storage grows under them.
TEST(DeltaIndexTest, StagingKeepsSearchesSoundUntilPublished) {
  const size_t dim = 4;
  auto delta = make_delta(dim, 256);
  delta->append_inner("seen", axis(dim, 0), 1, true);
  const std::vector<float> q = axis(dim, 1);
  std::vector<std::pair<std::string, uint64_t>> staged;
  for (uint64_t i = 0; i < 3000; ++i) {
    staged.emplace_back(str_cat("s", i), 2 + i);
    delta->append_inner(staged.back().first, axis(dim, 1), staged.back().second, false);
    if (i % 97 == 0) {
      ASSERT_EQ(rids_of(delta->search(q, 3)), std::vector<std::string>{"seen"}) << i;
      ASSERT_EQ(delta->vectors_of(std::vector<std::string>{"seen", "s0"}),
                (std::vector<std::vector<float>>{axis(dim, 0), {}}));
    }
  }
  const uint64_t before = delta->changes();
  ASSERT_EQ(delta->publish_all(staged), staged.size());
  EXPECT_GT(delta->changes(), before);
  const std::vector<VectorHit> hits = delta->search(q, staged.size() + 1);
  ASSERT_EQ(hits.size(), staged.size() + 1);
  EXPECT_EQ(hits.back().rid, "seen");
}

TEST(DeltaIndexTest, ShouldCompactThresholdAndAge) {
  auto delta = make_delta(4, 256);
  EXPECT_FALSE(delta->should_compact());
  for (uint64_t i = 1; i < 128; ++i) delta->append_inner(str_cat("r", i), axis(4, i), i, false);
  EXPECT_FALSE(delta->should_compact());
  delta->append_inner("r128", axis(4, 0), 128, false);
  EXPECT_TRUE(delta->should_compact());

  auto aged = make_delta(4, 256, 0s);
  EXPECT_FALSE(aged->should_compact()) << "empty list is never due";
  aged->tombstone("x", 1);
  EXPECT_TRUE(aged->should_compact());

  auto young = make_delta(4, 256, 1h);
  young->tombstone("x", 1);
  EXPECT_FALSE(young->should_compact());
}

TEST(DeltaIndexTest, WakeThresholdSignalsTheCompactor) {
  auto delta = make_delta(4, 10);  // wakes at 8 entries
  EXPECT_EQ(delta->wake_threshold(), 8u);
  EXPECT_FALSE(delta->wait_for_compaction_signal(1ms));

  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    while (!woken) woken = delta->wait_for_compaction_signal(5ms);
  });
  for (uint64_t i = 1; i <= 7; ++i) delta->append_inner(str_cat("r", i), axis(4, i), i, true);
  // Past the threshold every write notifies; keep writing until the waiter
  // has caught one.
  for (uint64_t i = 100; !woken; ++i) {
    delta->tombstone(str_cat("t", i), i);
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(DeltaIndexTest, CompactionFoldsPublishedEntriesOnly) {
  const size_t dim = 8, n = 300;
  const auto data = random_vectors(n, dim, 1);
  HnswIndex cold(dim, kDeltaSeed);
  for (size_t i = 0; i < 200; ++i) cold.insert(str_cat("r", i), row(data, i, dim));
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 256, 1h);

  uint64_t seq = 0;
  for (size_t i = 200; i < 280; ++i) delta->append_inner(str_cat("r", i), row(data, i, dim), ++seq, true);
  for (size_t i = 0; i < 20; ++i) delta->tombstone(str_cat("r", i), ++seq);
  delta->append_inner("r20", row(data, 299, dim), ++seq, true);  // update of a cold rid
  delta->append_inner("staged", row(data, 290, dim), ++seq, false);

  auto before = [&](size_t q) { return rids_of(delta->search(row(data, q, dim), 10)); };
  std::vector<std::vector<std::string>> results_before;
  for (size_t q = 0; q < n; q += 7) results_before.push_back(before(q));

  EXPECT_EQ(delta->compact(), 101u);  // 80 new + 20 forgotten + 1 updated
  const auto left = delta->entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rid, "staged");
  EXPECT_EQ(delta->cold()->live_count(), 200u + 80u - 20u);
  EXPECT_EQ(delta->len(), 261u);

  size_t i = 0;
  for (size_t q = 0; q < n; q += 7) EXPECT_EQ(before(q), results_before[i++]) << q;
  for (const auto& h : delta->search(row(data, 0, dim), 50)) EXPECT_NE(h.rid, "r0");
  EXPECT_EQ(delta->search(row(data, 299, dim), 1)[0].rid, "r20");

  // The staged entry survives and becomes visible once published.
  EXPECT_EQ(delta->compact(), 0u);
  EXPECT_TRUE(delta->publish("staged", seq));
  EXPECT_EQ(delta->search(row(data, 290, dim), 1)[0].rid, "staged");
  EXPECT_EQ(delta->compact(), 1u);
  EXPECT_EQ(delta->delta_len(), 0u);
  EXPECT_EQ(delta->search(row(data, 290, dim), 1)[0].rid, "staged");
  EXPECT_FALSE(delta->should_compact());
}

// A fold of many new rids: they fill the slots forgotten rids freed, the
// rest are linked together (on several threads when the compaction has
// them), beside an update; the same index either way.
TEST(DeltaIndexTest, LargeFoldLinksNewRidsIntoTheGraph) {
  const size_t dim = 16, n = 500, forgotten = 40, added = 600;
  const auto data = random_vectors(n + added + 1, dim, 3);
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(threads);
    HnswIndex cold(dim, kDeltaSeed);
    for (size_t i = 0; i < n; ++i) cold.insert(str_cat("r", i), row(data, i, dim));
    auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 256, 1h);
    delta->set_compaction_threads(threads);
    uint64_t seq = 0;
    for (size_t i = 0; i < forgotten; ++i) delta->tombstone(str_cat("r", i), ++seq);
    for (size_t i = 0; i < added; ++i) {
      delta->append_inner(str_cat("new", i), row(data, n + i, dim), ++seq, true);
    }
    delta->append_inner("r100", row(data, n + added, dim), ++seq, true);  // an update

    EXPECT_EQ(delta->compact(), forgotten + added + 1);
    EXPECT_EQ(delta->delta_len(), 0u);
    EXPECT_EQ(delta->cold()->live_count(), n - forgotten + added);
    // Freed slots were reused, all but the entry point's if it was freed.
    const auto folded = delta->cold();
    EXPECT_LE(folded->free_slots().size(), 1u);
    EXPECT_EQ(folded->slot_count(), folded->live_count() + folded->free_slots().size());
    size_t found = 0;
    for (size_t i = 0; i < added; ++i) {
      const auto hits = delta->search(row(data, n + i, dim), 1);
      found += !hits.empty() && hits[0].rid == str_cat("new", i);
    }
    EXPECT_GE(found, added * 99 / 100);
    for (size_t i = forgotten; i < n; i += 23) {
      EXPECT_EQ(delta->search(row(data, i, dim), 1)[0].rid, str_cat("r", i)) << i;
    }
    for (const auto& h : delta->search(row(data, 0, dim), 20)) EXPECT_NE(h.rid, "r0");
    EXPECT_EQ(delta->search(row(data, n + added, dim), 1)[0].rid, "r100");
  }
}

// While a compaction folds its sealed batch, searches must keep seeing the
// batch: forgotten rids stay hidden and new vectors stay found.
// A pacing writer goes ahead at once while the list is within the pace, and
// otherwise waits until a compaction has sealed the list (or its deadline).
TEST(DeltaIndexTest, PacingWaitsForACompactionToShortenTheList) {
  auto delta = make_delta(4, 10);
  ASSERT_EQ(delta->pace(), DeltaIndex::kMinPace);
  EXPECT_EQ(make_delta(4, DeltaIndex::kMinPace * 2)->pace(), DeltaIndex::kMinPace * 2);
  for (uint64_t i = 1; i <= delta->pace(); ++i) {
    delta->append_inner(str_cat("r", i), axis(4, i), i, true);
  }
  EXPECT_TRUE(delta->wait_for_pace(0ms));
  delta->append_inner("past", axis(4, 0), delta->pace() + 1, true);
  EXPECT_FALSE(delta->wait_for_pace(0ms));  // nothing compacts: it gives up

  std::thread compactor([&] { delta->compact(); });
  EXPECT_TRUE(delta->wait_for_pace(1min));
  compactor.join();
  EXPECT_EQ(delta->delta_len(), 0u);
}

TEST(DeltaIndexTest, SealedEntriesStayVisibleUntilInstalled) {
  const size_t dim = 4;
  HnswIndex cold(dim, kDeltaSeed);
  cold.insert("forgotten", axis(dim, 0));
  cold.insert("kept", axis(dim, 1));
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 16, 1h);
  delta->tombstone("forgotten", 1);
  delta->append_inner("new", axis(dim, 2), 2, true);

  std::vector<std::string> seen_during;
  size_t list_during = 99;
  std::vector<float> sealed_vector;
  delta->set_after_seal_hook_for_testing([&] {
    seen_during = rids_of(delta->search(std::vector<float>{1, 1, 1, 0}, 10));
    list_during = delta->delta_len();
    sealed_vector = delta->vectors_of(std::vector<std::string>{"new"})[0];
    // A tombstone arriving mid-compaction hides a sealed vector.
    delta->tombstone("new", 3);
  });
  EXPECT_EQ(delta->compact(), 2u);
  EXPECT_EQ(list_during, 0u);
  EXPECT_EQ(sealed_vector, axis(dim, 2));
  EXPECT_EQ(std::set<std::string>(seen_during.begin(), seen_during.end()),
            (std::set<std::string>{"kept", "new"}));
  EXPECT_EQ(rids_of(delta->search(std::vector<float>{1, 1, 1, 0}, 10)),
            std::vector<std::string>{"kept"});
}

// A delta index over a cold index of the first `n` rows of `data` ("r0",
// "r1", ...), whose folds link 16 new rids a step.
std::shared_ptr<DeltaIndex> folding_in_steps(const std::vector<float>& data, size_t n, size_t dim) {
  HnswIndex cold(dim, kDeltaSeed);
  for (size_t i = 0; i < n; ++i) cold.insert(str_cat("r", i), row(data, i, dim));
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 256, 1h);
  delta->set_fold_step(16);
  return delta;
}

// A fold longer than a step installs each step as it is linked: the batch
// left to search exactly shrinks, and at every step each rid of the batch
// is served as before (new and updated vectors found, forgotten ones
// hidden), as is a tombstone that arrives mid-fold.
TEST(DeltaIndexTest, LongFoldInstallsItsSteps) {
  const size_t dim = 16, n = 30, added = 45;
  const auto data = random_vectors(n + added + 1, dim, 5);
  auto delta = folding_in_steps(data, n, dim);
  uint64_t seq = 0;
  delta->tombstone("r0", ++seq);
  delta->tombstone("r1", ++seq);
  delta->append_inner("r2", row(data, n + added, dim), ++seq, true);  // an update
  std::vector<std::string> rids = {"r0", "r1", "r2"};
  for (size_t i = 0; i < added; ++i) {
    rids.push_back(str_cat("new", i));
    delta->append_inner(rids.back(), row(data, n + i, dim), ++seq, true);
  }
  auto vec = [&](size_t i) {
    const std::span<const float> v = row(data, i, dim);
    return std::vector<float>(v.begin(), v.end());
  };
  auto expected = [&](bool late_tombstone) {
    std::vector<std::vector<float>> out = {{}, {}, vec(n + added)};
    for (size_t i = 0; i < added; ++i) out.push_back(vec(n + i));
    if (late_tombstone) out.back().clear();
    return out;
  };
  std::vector<std::pair<size_t, size_t>> steps;  // (sealed, cold) after each
  delta->set_after_step_hook_for_testing([&] {
    const DeltaIndex::Sizes sizes = delta->sizes();
    steps.emplace_back(sizes.sealed, sizes.cold);
    EXPECT_EQ(delta->vectors_of(rids), expected(steps.size() > 1)) << steps.size();
    const std::vector<VectorHit> nearest = delta->search(row(data, n + added - 2, dim), 1);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].rid, str_cat("new", added - 2));
    if (steps.size() == 1) delta->tombstone(rids.back(), ++seq);
  });
  EXPECT_EQ(delta->compact(), added + 3);
  // Steps of 16 after the freed slots are filled: 43 or 44 rids in three.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].first - steps[1].first, 16u);
  EXPECT_LE(steps[1].first, 16u);
  for (const auto& [sealed, live] : steps) EXPECT_EQ(sealed + live, n - 2 + added);
  EXPECT_EQ(delta->sizes().sealed, 0u);
  EXPECT_EQ(delta->delta_len(), 1u);  // the late tombstone
  EXPECT_EQ(delta->vectors_of(rids), expected(true));
  EXPECT_EQ(delta->compact(), 1u);
  EXPECT_EQ(delta->cold()->live_count(), n - 2 + added - 1);
  EXPECT_EQ(delta->vectors_of(rids), expected(true));
}

// A fold told to stop between two steps installs what it linked and puts the
// entries of the other rids back in the list: every rid keeps its vector,
// and the next compaction folds the rest.
TEST(DeltaIndexTest, AFoldStoppedBetweenStepsListsTheRidsItDidNotLink) {
  const size_t dim = 16, n = 10, added = 40;
  const auto data = random_vectors(n + added + 1, dim, 9);
  auto delta = folding_in_steps(data, n, dim);
  uint64_t seq = 0;
  std::vector<std::string> rids;
  std::vector<std::vector<float>> vectors;
  for (size_t i = 0; i < added; ++i) {
    rids.push_back(str_cat("new", i));
    const std::span<const float> v = row(data, n + i, dim);
    vectors.emplace_back(v.begin(), v.end());
    delta->append_inner(rids.back(), v, ++seq, true);
  }
  delta->append_inner("staged", row(data, n + added, dim), ++seq, false);
  int asked = 0;
  EXPECT_EQ(delta->compact([&] { return ++asked == 1; }), 16u);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(delta->cold()->live_count(), n + 16);
  EXPECT_EQ(delta->sizes().sealed, 0u);
  EXPECT_EQ(delta->delta_len(), added - 16 + 1);
  EXPECT_EQ(delta->vectors_of(rids), vectors);
  EXPECT_EQ(delta->search(vectors.back(), 1)[0].rid, rids.back());
  EXPECT_EQ(delta->compact(), added - 16);
  EXPECT_EQ(delta->cold()->live_count(), n + added);
  EXPECT_EQ(delta->delta_len(), 1u);  // the staged entry
  EXPECT_EQ(delta->vectors_of(rids), vectors);
}

// Random writes, forgets, staged batches and compactions (with more writes
// arriving while a batch is sealed): after every operation, a search over
// everything returns exactly the rids a model of "the latest published
// entry decides" holds, with exact distances for the list and the batch,
// and vectors_of serves each rid the model's vector.
TEST(DeltaIndexTest, SearchMatchesTheLatestPublishedEntries) {
  const size_t dim = 8, rids = 40;
  const auto data = random_vectors(600, dim, 31);
  auto delta = DeltaIndex::from_cold_with_age(HnswIndex(dim, kDeltaSeed), 1024, 1h);
  delta->set_fold_step(8);
  std::map<std::string, std::vector<float>> model;  // served vector of each live rid
  std::mt19937 rng(7);
  uint64_t seq = 0;
  size_t next_vector = 0;
  auto vec = [&] {
    const std::span<const float> v = row(data, next_vector++ % 600, dim);
    return std::vector<float>(v.begin(), v.end());
  };
  auto rid = [&] { return str_cat("r", rng() % rids); };
  auto write_some = [&] {
    switch (rng() % 4) {
      case 0: {  // a published write
        const std::string r = rid();
        model[r] = vec();
        ASSERT_TRUE(delta->append_inner(r, model[r], ++seq, true));
        break;
      }
      case 1: {  // a forget
        const std::string r = rid();
        model.erase(r);
        delta->tombstone(r, ++seq);
        break;
      }
      case 2: {  // a staged batch, published whole (a rid may repeat in it);
                 // a large one builds what the list decides next itself
        std::vector<std::pair<std::string, uint64_t>> keys;
        std::map<std::string, std::vector<float>> staged;
        const size_t size = rng() % 3 == 0 ? 64 + rng() % 16 : 1 + rng() % 12;
        for (size_t i = 0; i < size; ++i) {
          const std::string r = rid();
          staged[r] = vec();
          keys.emplace_back(r, ++seq);
          ASSERT_TRUE(delta->append_inner(r, staged[r], seq, false));
        }
        ASSERT_EQ(delta->publish_all(keys), keys.size());
        for (auto& [r, v] : staged) model[r] = std::move(v);
        break;
      }
      default: {  // a staged write taken back
        const std::string r = rid();
        ASSERT_TRUE(delta->append_inner(r, vec(), ++seq, false));
        ASSERT_TRUE(delta->remove_appended(r, seq));
      }
    }
  };
  auto check = [&](size_t step) {
    const std::vector<float> q = vec();
    const std::vector<VectorHit> hits = delta->search(q, 2 * rids);
    std::map<std::string, double> found;
    for (const VectorHit& h : hits) {
      EXPECT_TRUE(found.emplace(h.rid, h.distance).second) << "duplicate " << h.rid;
    }
    std::map<std::string, double> expected;
    for (const auto& [r, v] : model) expected[r] = testing_support::exact_distance(q, v);
    ASSERT_EQ(found.size(), expected.size()) << step;
    for (const auto& [r, d] : expected) {
      ASSERT_EQ(found.count(r), 1u) << r << " at " << step;
      EXPECT_NEAR(found[r], d, 1e-5) << r << " at " << step;
    }
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    std::vector<std::string> all;
    for (size_t i = 0; i < rids; ++i) all.push_back(str_cat("r", i));
    const std::vector<std::vector<float>> served = delta->vectors_of(all);
    for (size_t i = 0; i < rids; ++i) {
      auto it = model.find(all[i]);
      EXPECT_EQ(served[i], it == model.end() ? std::vector<float>{} : it->second)
          << all[i] << " at " << step;
    }
  };
  bool in_fold = false;
  size_t step = 0;
  auto during_fold = [&] {
    // The list overrides the sealed batch and the steps installed so far.
    check(step);
    for (size_t i = 0; i < 3; ++i) write_some();
    check(step);
  };
  delta->set_after_seal_hook_for_testing(during_fold);
  delta->set_after_step_hook_for_testing(during_fold);
  for (step = 0; step < 300; ++step) {
    if (rng() % 10 == 0 && !in_fold) {
      in_fold = true;
      delta->compact();
      in_fold = false;
    } else {
      write_some();
    }
    check(step);
    if (HasFatalFailure()) return;
  }
}

// With codes (vectors of 128 components or more), the exact search of the
// list and of the batch being folded scans the codes and measures only the
// vectors that may be among the nearest: its hits and distances are
// exactly those of measuring every vector, in the same order, over random
// vectors and near ties (one vector under several rids, scaled copies,
// copies a step apart in one component, copies within a little noise),
// with entries replaced, forgotten, staged, taken back, and written while
// the batch is folded (the list overriding the batch's nearest).
TEST(DeltaIndexTest, CodedSearchFindsWhatMeasuringEveryVectorFinds) {
  const size_t dim = 160, spread = 400;
  const auto data = random_vectors(spread + 200, dim, 41);
  auto delta = make_delta(dim, 4096);
  std::map<std::string, std::vector<float>> model;  // served vector of each live rid
  uint64_t seq = 0;
  auto vec = [&](size_t i) {
    const std::span<const float> v = row(data, i, dim);
    return std::vector<float>(v.begin(), v.end());
  };
  auto put = [&](const std::string& rid, std::vector<float> v) {
    ASSERT_TRUE(delta->append_inner(rid, v, ++seq, true));
    model[rid] = std::move(v);
  };
  auto forget = [&](const std::string& rid) {
    delta->tombstone(rid, ++seq);
    model.erase(rid);
  };
  const std::vector<float> center = vec(spread);
  auto near_center = [&](const std::string& prefix, size_t n, float noise, size_t from) {
    for (size_t j = 0; j < n; ++j) {
      std::vector<float> v = center;
      const std::vector<float> n_j = vec(from + j);
      for (size_t d = 0; d < dim; ++d) v[d] += noise * n_j[d];
      put(str_cat(prefix, j), std::move(v));
    }
  };
  for (size_t i = 0; i < spread; ++i) put(str_cat("r", i), vec(i));
  for (size_t j = 0; j < 5; ++j) put(str_cat("same", j), center);
  for (float scale : {0.5f, 2.0f, 1e-3f, 1e3f}) {
    std::vector<float> v = center;
    for (float& x : v) x *= scale;
    put(str_cat("scaled", scale), std::move(v));
  }
  for (size_t j = 0; j < 40; ++j) {
    std::vector<float> v = center;
    v[j] = std::nextafter(v[j], j % 2 ? 100.0f : -100.0f);
    put(str_cat("step", j), std::move(v));
  }
  near_center("near", 60, 1e-3f, spread + 1);
  put("zero", std::vector<float>(dim, 0.0f));
  for (size_t i = 0; i < spread; i += 7) put(str_cat("r", i), vec(spread + 100 + i % 90));
  for (size_t i = 3; i < spread; i += 11) forget(str_cat("r", i));
  forget("same2");
  for (size_t j = 0; j < 5; ++j) ASSERT_TRUE(delta->append_inner(str_cat("staged", j), center, ++seq, false));
  ASSERT_TRUE(delta->append_inner("taken back", center, ++seq, true));
  ASSERT_TRUE(delta->remove_appended("taken back", seq));

  std::vector<std::vector<float>> queries = {center, vec(spread + 61), vec(spread + 190)};
  queries.push_back(center);
  queries.back()[0] = std::nextafter(queries.back()[0], 100.0f);
  auto check = [&](const std::string& when) {
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const std::vector<float>& q = queries[qi];
      struct Ranked {
        uint64_t key, hash;
        std::string rid;
        bool operator<(const Ranked& o) const {
          return std::tie(key, hash, rid) < std::tie(o.key, o.hash, o.rid);
        }
      };
      std::vector<Ranked> all;
      for (const auto& [rid, v] : model) {
        all.push_back({total_order_key(testing_support::exact_distance(q, v)),
                       std::hash<std::string_view>{}(rid), rid});
      }
      std::sort(all.begin(), all.end());
      for (size_t k : {1u, 10u, 30u}) {
        std::vector<VectorHit> expected;
        for (size_t i = 0; i < k && i < all.size(); ++i) {
          expected.push_back({all[i].rid, from_total_order_key(all[i].key)});
        }
        EXPECT_EQ(delta->search(q, k), expected) << when << ", query " << qi << ", k " << k;
      }
    }
  };
  check("in the list");
  bool folding = false;
  delta->set_after_seal_hook_for_testing([&] {
    folding = true;
    check("in the batch being folded");
    // The list now decides some of the batch's nearest.
    near_center("near", 20, 5e-4f, spread + 120);
    forget("same0");
    forget("step3");
    put("r1", center);
    check("in the batch, written over in the list");
  });
  delta->compact();
  EXPECT_TRUE(folding);
}

// A search that holds the last reference to a replaced cold index (or the
// exact copy of a folded batch) never frees it on its own thread: the
// index keeps it until release_retired(), which frees only what no search
// holds.
TEST(DeltaIndexTest, ReplacedIndexesAreFreedByTheCompactorNotBySearches) {
  const size_t dim = 4;
  HnswIndex cold(dim, kDeltaSeed);
  cold.insert("old", axis(dim, 0));
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 16, 1h);
  std::weak_ptr<const HnswIndex> first = delta->cold();
  IndexHits held;  // a search's result keeps its cold snapshot
  delta->search_hits(axis(dim, 0), 1, held);
  delta->append_inner("new", axis(dim, 1), 1, true);
  ASSERT_EQ(delta->compact(), 1u);
  ASSERT_NE(delta->cold(), held.cold);
  delta->release_retired();  // frees what no search holds
  EXPECT_FALSE(first.expired());
  held = IndexHits{};  // the search lets go: nothing is freed on its thread
  EXPECT_FALSE(first.expired());
  EXPECT_GE(delta->release_retired(), 1u);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(delta->retired_count(), 0u);
  EXPECT_EQ(rids_of(delta->search(axis(dim, 1), 1)), std::vector<std::string>{"new"});
}

// A compaction that fails after sealing puts its batch back: nothing it
// held is lost, and the next compaction folds it.
TEST(DeltaIndexTest, FailedCompactionRestoresItsBatch) {
  const size_t dim = 4;
  auto delta = make_delta(dim, 16);
  delta->append_inner("a", axis(dim, 0), 1, true);
  delta->tombstone("gone", 2);
  delta->append_inner("staged", axis(dim, 1), 3, false);
  bool fail = true;
  delta->set_after_seal_hook_for_testing([&] {
    if (fail) {
      fail = false;
      throw VexlorDbError::InvalidInput("simulated failure");
    }
  });
  EXPECT_THROW(delta->compact(), VexlorDbError);
  EXPECT_EQ(delta->delta_len(), 3u);
  EXPECT_EQ(rids_of(delta->search(axis(dim, 0), 5)), std::vector<std::string>{"a"});
  EXPECT_EQ(delta->compact(), 2u);
  EXPECT_EQ(delta->delta_len(), 1u);
  EXPECT_TRUE(delta->cold()->slot_of("a").has_value());

  // A batch that was the whole list: the seal stopped the age clock, and
  // the restored list must still come due by age.
  auto aged = make_delta(dim, 16, 0s);
  aged->append_inner("a", axis(dim, 0), 1, true);
  aged->set_after_seal_hook_for_testing(
      [] { throw VexlorDbError::InvalidInput("simulated failure"); });
  EXPECT_THROW(aged->compact(), VexlorDbError);
  EXPECT_EQ(aged->delta_len(), 1u);
  EXPECT_TRUE(aged->should_compact());
}

// A cold index installed while a compaction copies must not be overwritten
// by that compaction's result.
TEST(DeltaIndexTest, InstallWaitsForCompactionInProgress) {
  const size_t dim = 4;
  auto delta = make_delta(dim, 16);
  delta->append_inner("folded", axis(dim, 0), 1, true);

  HnswIndex rebuilt(dim, kDeltaSeed);
  rebuilt.insert("rebuilt", axis(dim, 1));
  std::thread installer;
  std::atomic<bool> installed{false};
  bool installed_before_swap = true;
  delta->set_after_seal_hook_for_testing([&] {
    installer = std::thread([&] {
      delta->install_cold(std::move(rebuilt));
      installed = true;
    });
    std::this_thread::sleep_for(20ms);
    installed_before_swap = installed;
  });
  EXPECT_EQ(delta->compact(), 1u);
  installer.join();
  EXPECT_FALSE(installed_before_swap);
  EXPECT_TRUE(delta->cold()->slot_of("rebuilt").has_value());
  EXPECT_FALSE(delta->cold()->slot_of("folded").has_value());
}

// A replacement being built holds compaction off until it is installed.
TEST(DeltaIndexTest, ColdReplacementHoldsCompactionOff) {
  const size_t dim = 4;
  auto delta = make_delta(dim, 16);
  auto replacement = delta->begin_cold_replacement();
  delta->append_inner("late", axis(dim, 0), 1, true);
  std::atomic<bool> compacted{false};
  std::thread compactor([&] {
    delta->compact();
    compacted = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(compacted);
  EXPECT_EQ(delta->delta_len(), 1u) << "nothing sealed yet";
  HnswIndex rebuilt(dim, kDeltaSeed);
  rebuilt.insert("rebuilt", axis(dim, 1));
  replacement.install(std::move(rebuilt));
  compactor.join();
  // The late entry was folded into the replacement, not lost with the old
  // index.
  EXPECT_TRUE(delta->cold()->slot_of("rebuilt").has_value());
  EXPECT_TRUE(delta->cold()->slot_of("late").has_value());
}

// Writers, a forgetter, the compactor and searchers at once. A forgotten rid
// never comes back, and rids that are never touched keep being found by
// their own vector across every compaction.
TEST(DeltaIndexTest, ConcurrentStress) {
  const size_t dim = 16, stable = 300, fresh = 4000;
  const auto stable_data = random_vectors(stable, dim, 21);
  const auto fresh_data = random_vectors(fresh, dim, 22);
  HnswIndex cold(dim, kDeltaSeed);
  for (size_t i = 0; i < stable; ++i) cold.insert(str_cat("s", i), row(stable_data, i, dim));
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 64, 5ms);

  std::atomic<uint64_t> seq{0};
  std::atomic<size_t> written{0};     // fresh rids [0, written) are published
  std::atomic<size_t> forgotten{0};   // fresh rids [0, forgotten) are tombstoned
  std::atomic<bool> done{false};
  std::atomic<size_t> compactions{0}, resurrected{0}, missing{0};

  std::thread writer([&] {
    for (size_t i = 0; i < fresh; ++i) {
      for (;;) {
        try {
          delta->append_inner(str_cat("f", i), row(fresh_data, i, dim), ++seq, true);
          break;
        } catch (const VexlorDbError& e) {
          if (e.kind() != ErrorKind::Backpressure) throw;
          std::this_thread::yield();
        }
      }
      written = i + 1;
      // Half way, let the compactor fold at least once, so a loaded machine
      // that schedules it late still has compactions meet the searches.
      if (i + 1 == fresh / 2) {
        while (compactions == 0) std::this_thread::yield();
      }
    }
  });
  std::thread forgetter([&] {
    while (forgotten < fresh) {
      const size_t next = forgotten;
      if (next + 1 >= written) {
        if (done) break;
        std::this_thread::yield();
        continue;
      }
      delta->tombstone(str_cat("f", next), ++seq);
      forgotten = next + 1;
    }
  });
  std::thread compactor([&] {
    while (!done) {
      if (delta->should_compact() && delta->compact() > 0) ++compactions;
      delta->wait_for_compaction_signal(1ms);
    }
  });
  auto searcher = [&](uint64_t salt) {
    size_t round = salt;
    while (!done) {
      const size_t gone = forgotten;  // read before searching
      const size_t s = round++ % stable;
      const auto hits = delta->search(row(stable_data, s, dim), 5);
      bool found_self = false;
      for (const auto& h : hits) {
        found_self |= h.rid == str_cat("s", s);
        if (h.rid[0] == 'f' && std::stoul(h.rid.substr(1)) < gone) ++resurrected;
      }
      if (!found_self) ++missing;
      // Also probe a forgotten rid with its own vector.
      if (gone > 0) {
        const size_t f = round % gone;
        for (const auto& h : delta->search(row(fresh_data, f, dim), 3)) {
          if (h.rid == str_cat("f", f)) ++resurrected;
        }
      }
    }
  };
  std::thread searcher_a(searcher, 0), searcher_b(searcher, 7);

  writer.join();
  while (forgotten + 1 < fresh) std::this_thread::yield();
  done = true;
  forgetter.join();
  compactor.join();
  searcher_a.join();
  searcher_b.join();

  EXPECT_EQ(resurrected, 0u) << "a forgotten rid came back";
  EXPECT_EQ(missing, 0u) << "an untouched rid was not found by its own vector";
  EXPECT_GT(compactions, 0u);
  // Settle: fold what is left and check the end state.
  delta->compact();
  EXPECT_EQ(delta->len(), stable + (fresh - forgotten));
  for (size_t f = 0; f < forgotten; f += 37) {
    for (const auto& h : delta->search(row(fresh_data, f, dim), 3)) EXPECT_NE(h.rid, str_cat("f", f));
  }
}

}  // namespace
}  // namespace vexlordb
