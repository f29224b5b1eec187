#include "vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "vector/vector_test_support.h"

namespace vexlordb {
namespace {

using testing_support::BruteForce;
using testing_support::random_vectors;
using testing_support::recall_at;
using testing_support::kSanitizerShrink;
using testing_support::row;
using testing_support::SlotState;
using testing_support::check_invariants;
using testing_support::snapshot;

constexpr HnswIndex::Seed kSeed = {0x1234, 0x5678, 0x9abc, 0xdef0};

std::string rid(size_t i) { return str_cat("r", i); }

// Mean recall@10 over `queries` against the brute-force set.
double mean_recall(const HnswIndex& index, const BruteForce& truth,
                   const std::vector<float>& queries, size_t dim) {
  const size_t nq = queries.size() / dim;
  double total = 0.0;
  for (size_t q = 0; q < nq; ++q) {
    total += recall_at(index.search(row(queries, q, dim), 10), truth.nearest(row(queries, q, dim), 10));
  }
  return total / static_cast<double>(nq);
}

TEST(HnswIndexTest, EmptyAndDegenerateSearches) {
  HnswIndex index(4, kSeed);
  const std::vector<float> q = {1, 0, 0, 0};
  EXPECT_TRUE(index.search(q, 10).empty());
  EXPECT_FALSE(index.entry_point().has_value());

  index.insert("a", std::vector<float>{1, 0, 0, 0});
  index.insert("b", std::vector<float>{0, 1, 0, 0});
  EXPECT_TRUE(index.search(q, 0).empty());

  // A zero query sees every distance as 1.
  const auto zero_hits = index.search(std::vector<float>{0, 0, 0, 0}, 5);
  ASSERT_EQ(zero_hits.size(), 2u);
  for (const auto& h : zero_hits) EXPECT_EQ(h.distance, 1.0);

  // A zero node is at distance 1 from every query: last after "a" (0) and
  // "b" (1, orthogonal), which it ties.
  index.insert("zero", std::vector<float>{0, 0, 0, 0});
  const auto with_zero = index.search(q, 3);
  ASSERT_EQ(with_zero.size(), 3u);
  EXPECT_EQ(with_zero[0], (VectorHit{"a", 0.0}));
  EXPECT_EQ(std::count(with_zero.begin(), with_zero.end(), VectorHit{"zero", 1.0}), 1);

  // All deleted: nothing comes back.
  EXPECT_TRUE(index.remove("a"));
  EXPECT_TRUE(index.remove("b"));
  EXPECT_TRUE(index.remove("zero"));
  EXPECT_TRUE(index.search(q, 10).empty());
  EXPECT_EQ(index.live_count(), 0u);
}

TEST(HnswIndexTest, DimensionMismatchIsInvalidInput) {
  HnswIndex index(64, kSeed);
  try {
    index.insert("a", std::vector<float>(3, 1.0f));
    FAIL();
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_STREQ(e.what(), "invalid input: embedding dimension mismatch: expected 64, got 3");
  }
  try {
    index.search(std::vector<float>(3, 1.0f), 1);
    FAIL();
  } catch (const VexlorDbError& e) {
    EXPECT_STREQ(e.what(), "invalid input: query dimension mismatch: expected 64, got 3");
  }
}

// Reference xoshiro256++ and level draw, to check the index's levels.
uint32_t reference_level(HnswIndex::Seed& s) {
  const uint64_t x = std::rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  const double level = std::floor(-std::log(u) * HnswIndex::kLevelMult);
  if (!(level > 0)) return 0;
  return static_cast<uint32_t>(std::min(level, 32.0));
}

TEST(HnswIndexTest, LevelsFollowTheSeededGeneratorAndEntryPointRule) {
  const size_t n = 600, dim = 8;
  const auto data = random_vectors(n, dim, 1);
  HnswIndex index(dim, kSeed);
  HnswIndex::Seed ref = kSeed;
  for (size_t i = 0; i < n; ++i) {
    index.insert(rid(i), row(data, i, dim));
    EXPECT_EQ(index.level_of(static_cast<uint32_t>(i)), reference_level(ref)) << i;
  }
  // The first slot to reach the top level is the entry point: a later node
  // takes over only with a strictly greater level.
  uint32_t first_top = 0;
  while (index.level_of(first_top) != index.max_level()) ++first_top;
  EXPECT_EQ(index.entry_point(), first_top);

  // Same seed, same data: the same graph.
  HnswIndex again(dim, kSeed);
  for (size_t i = 0; i < n; ++i) again.insert(rid(i), row(data, i, dim));
  EXPECT_EQ(snapshot(again), snapshot(index));
  check_invariants(index);
}

TEST(HnswIndexTest, RemoveReviveAndReuse) {
  const size_t dim = 8;
  const auto data = random_vectors(50, dim, 2);
  HnswIndex index(dim, kSeed);
  for (size_t i = 0; i < 40; ++i) index.insert(rid(i), row(data, i, dim));
  ASSERT_EQ(index.live_count(), 40u);

  EXPECT_FALSE(index.remove("unknown"));
  const uint32_t slot5 = *index.slot_of(rid(5));
  const uint32_t level5 = index.level_of(slot5);
  EXPECT_TRUE(index.remove(rid(5)));
  EXPECT_FALSE(index.remove(rid(5)));
  EXPECT_EQ(index.live_count(), 39u);
  for (const auto& h : index.search(row(data, 5, dim), 40)) EXPECT_NE(h.rid, rid(5));

  // Revival: same slot and level, the new vector, live count restored.
  index.insert(rid(5), row(data, 45, dim));
  EXPECT_EQ(index.slot_of(rid(5)), slot5);
  EXPECT_EQ(index.level_of(slot5), level5);
  EXPECT_EQ(index.live_count(), 40u);
  const auto hits = index.search(row(data, 45, dim), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, rid(5));
  EXPECT_EQ(hits[0].distance, 0.0);
  // The revived slot is no longer free: a new rid gets a new slot.
  index.insert(rid(40), row(data, 40, dim));
  EXPECT_EQ(index.slot_of(rid(40)), 40u);

  // Reuse: B takes A's slot; A is then unknown to remove and comes back as
  // a fresh node; B is unaffected.
  const uint32_t slot7 = *index.slot_of(rid(7));
  ASSERT_NE(index.entry_point(), slot7);
  EXPECT_TRUE(index.remove(rid(7)));
  index.insert("B", row(data, 46, dim));
  EXPECT_EQ(index.slot_of("B"), slot7);
  EXPECT_FALSE(index.slot_of(rid(7)).has_value());
  EXPECT_FALSE(index.remove(rid(7)));
  index.insert(rid(7), row(data, 7, dim));
  EXPECT_NE(index.slot_of(rid(7)), slot7);
  EXPECT_EQ(index.search(row(data, 46, dim), 1)[0].rid, "B");
  EXPECT_EQ(index.search(row(data, 7, dim), 1)[0].rid, rid(7));

  // In-place update of a live rid: links stay, distances follow the new
  // vector.
  const uint32_t slot9 = *index.slot_of(rid(9));
  const auto links_before = index.neighbours(slot9, 0);
  index.insert(rid(9), row(data, 47, dim));
  EXPECT_EQ(index.neighbours(slot9, 0), links_before);
  EXPECT_EQ(index.live_count(), 42u);
  const auto updated = index.search(row(data, 47, dim), 1);
  EXPECT_EQ(updated[0].rid, rid(9));
  EXPECT_EQ(updated[0].distance, 0.0);
  check_invariants(index);
}

// Repeated updates relink a revived slot whose neighbours still list it;
// the lists must not collect copies of it.
TEST(HnswIndexTest, RepeatedRevivalsLeaveNoDuplicateLinks) {
  const size_t dim = 8;
  const auto data = random_vectors(300, dim, 3);
  HnswIndex index(dim, kSeed);
  for (size_t i = 0; i < 200; ++i) index.insert(rid(i), row(data, i, dim));
  for (size_t round = 0; round < 20; ++round) {
    for (size_t i = 0; i < 10; ++i) {
      index.remove(rid(i));
      index.insert(rid(i), row(data, 200 + (round * 10 + i) % 100, dim));
    }
  }
  check_invariants(index);
}

// The entry point's slot is never handed to a new rid: a node placed there
// would start with no links while every descent starts from it.
TEST(HnswIndexTest, DeletedEntryPointSlotIsNotReused) {
  const size_t n = 400, dim = 8;
  const auto data = random_vectors(n + 10, dim, 4);
  HnswIndex index(dim, kSeed);
  BruteForce truth;
  for (size_t i = 0; i < n; ++i) {
    index.insert(rid(i), row(data, i, dim));
    truth.put(rid(i), row(data, i, dim));
  }
  const uint32_t ep = *index.entry_point();
  const std::string ep_rid = index.rid_at(ep);
  ASSERT_TRUE(index.remove(ep_rid));
  truth.erase(ep_rid);
  ASSERT_EQ(index.free_slots().back(), ep);

  index.insert("fresh", row(data, n, dim));
  truth.put("fresh", row(data, n, dim));
  EXPECT_EQ(index.slot_of("fresh"), n) << "took a new slot";
  EXPECT_TRUE(index.is_deleted(ep));
  EXPECT_EQ(index.entry_point(), ep);

  // Every live vector is still reachable: searching for it finds it.
  for (size_t i = 0; i <= n; ++i) {
    const std::string r = i == n ? "fresh" : rid(i);
    if (r == ep_rid) continue;
    const auto hits = index.search(row(data, i, dim), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rid, r);
  }
  check_invariants(index);
}

// Once every node is deleted, a walk from the entry point finds nothing live
// to link a new node to: the node must take over as entry point, or it and
// every node linked after it stay unreachable. Inserted one by one, revived,
// and added in bulk to such a graph.
TEST(HnswIndexTest, NodesAddedAfterEveryNodeWasDeletedAreFindable) {
  const size_t dim = 8, old_count = 40, new_count = 60;
  const auto data = random_vectors(old_count + new_count, dim, 7);
  auto dead_graph = [&] {
    HnswIndex index(dim, kSeed);
    for (size_t i = 0; i < old_count; ++i) index.insert(rid(i), row(data, i, dim));
    for (size_t i = 0; i < old_count; ++i) EXPECT_TRUE(index.remove(rid(i)));
    return index;
  };
  // A small result set, so that the search walks the graph instead of
  // measuring all of it.
  auto expect_findable = [&](HnswIndex index, size_t from, size_t to, const std::string& how) {
    index.set_ef_search(1);
    EXPECT_EQ(index.live_count(), to - from) << how;
    for (size_t i = from; i < to; ++i) {
      const auto hits = index.search(row(data, i, dim), 1);
      ASSERT_EQ(hits.size(), 1u) << how << ", row " << i;
      EXPECT_EQ(hits[0].rid, rid(i)) << how;
    }
    check_invariants(index);
  };

  {
    HnswIndex index = dead_graph();
    for (size_t i = old_count; i < old_count + new_count; ++i) {
      index.insert(rid(i), row(data, i, dim));
    }
    expect_findable(index, old_count, old_count + new_count, "inserted");
  }
  {
    HnswIndex index = dead_graph();
    for (size_t i = 0; i < old_count; ++i) index.insert(rid(i), row(data, i, dim));
    expect_findable(index, 0, old_count, "revived");
  }
  {
    HnswIndex::Builder builder(dead_graph());
    for (size_t i = old_count; i < old_count + new_count; ++i) {
      builder.add(rid(i), row(data, i, dim));
    }
    expect_findable(builder.finish(2), old_count, old_count + new_count, "added in bulk");
  }
}

// An update folds in as remove + insert: the node is revived in its slot and
// relinked by its new vector. The diverse selection for the new vector may
// leave out a neighbour that only this node linked to; that neighbour must
// not become unreachable. Three nodes where it happens, under many seeds.
TEST(HnswIndexTest, UpdatedNodeKeepsTheOnlyWayToItsNeighbours) {
  const std::vector<std::vector<float>> v = {
      {54, 108, 191, 63, 215, 92, 34, 52},     {182, 166, 230, 87, 189, 169, 141, 124},
      {58, 95, 253, 193, 128, 29, 247, 181},   {75, 109, 133, 173, 13, 18, 218, 214},
      {63, 114, 31, 237, 221, 173, 172, 154}};
  for (uint64_t s = 1; s <= 64; ++s) {
    HnswIndex::Builder builder(8, HnswIndex::Seed{s, s * 3, s * 5, s * 7});
    builder.add("b", v[0]);
    builder.add("d", v[1]);
    builder.add("e", v[2]);
    HnswIndex index(builder.finish(1));
    index.remove("d");
    index.insert("d", v[3]);
    index.insert("f", v[4]);
    index.set_ef_search(1);  // walk the graph rather than measure all of it
    const std::pair<size_t, const char*> own[] = {{0, "b"}, {2, "e"}, {3, "d"}, {4, "f"}};
    for (const auto& [q, r] : own) {
      const auto hits = index.search(v[q], 1);
      ASSERT_EQ(hits.size(), 1u) << "seed " << s << ", query " << q;
      EXPECT_EQ(hits[0].rid, r) << "seed " << s;
    }
    check_invariants(index);
  }
}

// A graph no larger than the search's result set is measured whole, so a
// small index answers exactly whatever its links.
TEST(HnswIndexTest, SmallGraphsAnswerExactly) {
  const size_t dim = 8, n = 150;
  const auto data = random_vectors(n, dim, 3);
  HnswIndex index(dim, kSeed);
  BruteForce truth;
  for (size_t i = 0; i < n; ++i) {
    index.insert(rid(i), row(data, i, dim));
    truth.put(rid(i), row(data, i, dim));
  }
  for (size_t i = 0; i < n; i += 3) {
    index.remove(rid(i));
    truth.erase(rid(i));
  }
  for (size_t q = 0; q < n; ++q) {
    const auto hits = index.search(row(data, q, dim), n);
    const auto expected = truth.nearest(row(data, q, dim), n);
    ASSERT_EQ(hits.size(), expected.size());
    EXPECT_EQ(recall_at(hits, expected), 1.0) << "query " << q;
  }
}

// Heavy churn: each new rid is forgotten right after, so a handful of slots
// is reused over and over, often by nodes of another level than before, and
// the index is copied now and then as compaction does. Links left from the
// slots' former nodes must never trap a search: every untouched node stays
// findable by its own vector.
TEST(HnswIndexTest, SlotChurnKeepsEveryNodeFindable) {
  const size_t dim = 16, stable = 300, churn = 2000;
  for (uint64_t data_seed = 10; data_seed < 14; ++data_seed) {
    const auto data = random_vectors(stable + churn, dim, data_seed);
    HnswIndex index(dim, kSeed);
    for (size_t i = 0; i < stable; ++i) index.insert(rid(i), row(data, i, dim));
    for (size_t i = 0; i < churn; ++i) {
      if (i % 32 == 0) index = HnswIndex(index);
      index.insert(str_cat("c", i), row(data, stable + i, dim));
      if (i > 0) index.remove(str_cat("c", i - 1));
      if (i % 250 == 249) {
        for (size_t s = 0; s < stable; ++s) {
          const auto hits = index.search(row(data, s, dim), 1);
          ASSERT_EQ(hits.size(), 1u);
          ASSERT_EQ(hits[0].rid, rid(s))
              << "data seed " << data_seed << ", after " << i << " churned inserts";
        }
      }
    }
    check_invariants(index);
  }
}

// A thread's visit marks are stamped with a 16-bit counter that starts over
// every 65535 searches. Marks a search of a larger index left 65535 or 65536
// searches earlier (the counter's period, with or without the value 0) must
// not make its nodes look visited again.
TEST(HnswIndexTest, SearchesStayExactAcrossTheVisitCounterWrap) {
  const size_t dim = 8, big_n = 300, small_n = 20;
  const auto data = random_vectors(big_n, dim, 14);
  HnswIndex big(dim, kSeed), small(dim, kSeed);
  for (size_t i = 0; i < big_n; ++i) big.insert(rid(i), row(data, i, dim));
  for (size_t i = 0; i < small_n; ++i) small.insert(rid(i), row(data, i, dim));

  ASSERT_EQ(big.search(row(data, 0, dim), big_n).size(), big_n);
  for (const size_t gap : {size_t{65534}, size_t{65535}}) {
    for (size_t round = 0; round < gap; ++round) {
      if (small.search(row(data, round % small_n, dim), 1).empty()) FAIL() << round;
    }
    EXPECT_EQ(big.search(row(data, 0, dim), big_n).size(), big_n) << "after " << gap;
  }
}

TEST(HnswIndexTest, RecallBeforeAndAfterDeletionsAndReuse) {
  const size_t n = 10000 / kSanitizerShrink, dim = 64, nq = 100;
  const auto data = random_vectors(n, dim, 5);
  const auto fresh = random_vectors(n, dim, 6);
  const auto queries = random_vectors(nq, dim, 7);
  HnswIndex index(dim, kSeed);
  BruteForce truth;
  for (size_t i = 0; i < n; ++i) {
    index.insert(rid(i), row(data, i, dim));
    truth.put(rid(i), row(data, i, dim));
  }
  EXPECT_GE(mean_recall(index, truth, queries, dim), 0.95);

  // Delete 30%, the entry point among them, then insert as many new rids:
  // they reuse the freed slots (all but the entry point's).
  const std::string ep_rid = index.rid_at(*index.entry_point());
  std::vector<std::string> deleted = {ep_rid};
  for (size_t i = 0; deleted.size() < n * 3 / 10; i += 3) {
    if (rid(i) != ep_rid) deleted.push_back(rid(i));
  }
  for (const auto& r : deleted) {
    ASSERT_TRUE(index.remove(r));
    truth.erase(r);
  }
  EXPECT_EQ(index.live_count(), n - deleted.size());
  EXPECT_GE(mean_recall(index, truth, queries, dim), 0.95);

  for (size_t i = 0; i < deleted.size(); ++i) {
    index.insert(str_cat("new", i), row(fresh, i, dim));
    truth.put(str_cat("new", i), row(fresh, i, dim));
  }
  EXPECT_EQ(index.slot_count(), n + 1) << "all freed slots but the entry point's reused";
  EXPECT_EQ(index.live_count(), n);
  EXPECT_GE(mean_recall(index, truth, queries, dim), 0.95);
  check_invariants(index);
}

// Copies share storage but behave as deep copies: writes to either side are
// invisible to the other, across chains of copies.
TEST(HnswIndexTest, CopiesAreIndependent) {
  const size_t dim = 8;
  const auto data = random_vectors(2000, dim, 8);
  HnswIndex original(dim, kSeed);
  for (size_t i = 0; i < 700; ++i) original.insert(rid(i), row(data, i, dim));
  const auto original_state = snapshot(original);

  HnswIndex copy(original);
  EXPECT_EQ(snapshot(copy), original_state);
  for (size_t i = 0; i < 100; ++i) copy.remove(rid(i * 7));
  for (size_t i = 700; i < 900; ++i) copy.insert(rid(i), row(data, i, dim));
  for (size_t i = 0; i < 50; ++i) copy.insert(rid(i * 7), row(data, 1000 + i, dim));
  EXPECT_EQ(snapshot(original), original_state);
  const auto copy_state = snapshot(copy);

  // The source keeps changing after the copy; the copy does not see it.
  HnswIndex second(copy);
  for (size_t i = 900; i < 1100; ++i) original.insert(rid(i), row(data, i, dim));
  for (size_t i = 0; i < 60; ++i) copy.remove(rid(i * 11));
  EXPECT_EQ(snapshot(second), copy_state);

  HnswIndex assigned(dim, kSeed);
  assigned = second;
  second.insert("extra", row(data, 1999, dim));
  EXPECT_EQ(snapshot(assigned), copy_state);

  HnswIndex moved(std::move(assigned));
  EXPECT_EQ(snapshot(moved), copy_state);
  EXPECT_EQ(assigned.slot_count(), 0u);

  check_invariants(original);
  check_invariants(copy);
  check_invariants(second);
  check_invariants(moved);
}

// n vectors around `clusters` centres (clusters * dim components), member i
// belonging to centre i mod clusters.
std::vector<float> around_centres(const std::vector<float>& centres, size_t clusters, size_t n,
                                  size_t dim, uint64_t seed) {
  auto out = random_vectors(n, dim, seed);
  for (size_t i = 0; i < n; ++i) {
    for (size_t d = 0; d < dim; ++d) {
      out[i * dim + d] = centres[(i % clusters) * dim + d] + 0.2f * out[i * dim + d];
    }
  }
  return out;
}

// Slots reachable from the entry point over layer-0 links.
size_t reachable_on_layer0(const HnswIndex& index) {
  std::vector<bool> seen(index.slot_count(), false);
  std::vector<uint32_t> stack = {*index.entry_point()};
  seen[stack[0]] = true;
  size_t reached = 0;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    ++reached;
    for (uint32_t m : index.neighbours(s, 0)) {
      if (!seen[m]) {
        seen[m] = true;
        stack.push_back(m);
      }
    }
  }
  return reached;
}

std::vector<std::string> rids_for(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(rid(i));
  return out;
}

// Clustered data: the lists keep links that lead out of each cluster, so
// every node stays reachable from the entry point on layer 0, whether the
// nodes were inserted one by one or built in bulk on several threads.
TEST(HnswIndexTest, ClusteredDataStaysConnected) {
  const size_t n = 3000, dim = 16, clusters = 12;
  const auto centres = random_vectors(clusters, dim, 9);
  const auto data = around_centres(centres, clusters, n, dim, 10);
  const auto queries = around_centres(centres, clusters, 50, dim, 11);
  BruteForce truth;
  for (size_t i = 0; i < n; ++i) truth.put(rid(i), row(data, i, dim));

  HnswIndex inserted(dim, kSeed);
  for (size_t i = 0; i < n; ++i) inserted.insert(rid(i), row(data, i, dim));
  HnswIndex built = HnswIndex::build(dim, kSeed, rids_for(n), data, 4);

  for (const HnswIndex* index : {&inserted, &built}) {
    SCOPED_TRACE(index == &built ? "bulk build" : "inserts");
    EXPECT_EQ(reachable_on_layer0(*index), n);
    EXPECT_GE(mean_recall(*index, truth, queries, dim), 0.95);
  }
}

// ---------------------------------------------------------------------------
// Bulk build

// From 128 components on, the build finds candidates over int8 codes of
// the vectors; below, over the vectors themselves.
// Walks are steered by f32 distances, but every distance a search returns
// is the exact one, hits come in exact order, and they are those of the
// walk on exact distances alone, which a query outside the range where f32
// distances are trusted gets (scaling by a power of two changes no exact
// distance). Vectors outside that range (an index scaled the same way) are
// linked and found on exact distances alone.
TEST(HnswIndexTest, SearchesReturnExactDistancesInExactOrder) {
  struct Case {
    size_t n, dim;
  };
  for (const Case& c : {Case{3000 / kSanitizerShrink, 64}, Case{1500 / kSanitizerShrink, 384}}) {
    SCOPED_TRACE(str_cat(c.n, " x ", c.dim));
    const auto data = random_vectors(c.n, c.dim, 31);
    const auto queries = random_vectors(40, c.dim, 32);
    auto scaled_data = data;
    for (float& x : scaled_data) x = std::ldexp(x, -80);
    HnswIndex index(c.dim, kSeed), scaled_index(c.dim, kSeed);
    BruteForce truth;
    for (size_t i = 0; i < c.n; ++i) {
      index.insert(rid(i), row(data, i, c.dim));
      scaled_index.insert(rid(i), row(scaled_data, i, c.dim));
      truth.put(rid(i), row(data, i, c.dim));
    }
    for (size_t q = 0; q < 40; ++q) {
      const auto query = row(queries, q, c.dim);
      std::vector<float> scaled_query(query.begin(), query.end());
      for (float& x : scaled_query) x = std::ldexp(x, -80);
      const auto hits = index.search(query, 10);
      ASSERT_EQ(hits.size(), 10u);
      for (size_t j = 0; j < hits.size(); ++j) {
        const auto v = index.vector_at(*index.slot_of(hits[j].rid));
        EXPECT_EQ(hits[j].distance, testing_support::exact_distance(query, v)) << hits[j].rid;
        if (j > 0) {
          EXPECT_LE(hits[j - 1].distance, hits[j].distance);
        }
      }
      EXPECT_EQ(index.search(scaled_query, 10), hits) << "query " << q;
      const auto scaled_hits = scaled_index.search(query, 10);
      EXPECT_GE(recall_at(scaled_hits, truth.nearest(query, 10)), 0.9) << "query " << q;
      for (const auto& h : scaled_hits) {
        EXPECT_EQ(h.distance, testing_support::exact_distance(
                                  query, row(data, std::stoul(h.rid.substr(1)), c.dim)));
      }
    }
  }
}

TEST(HnswBuildTest, FindsNearestNeighbours) {
  struct Case {
    size_t n, dim;
  };
  for (const Case& c : {Case{10000 / kSanitizerShrink, 64}, Case{3000 / kSanitizerShrink, 192}}) {
    SCOPED_TRACE(str_cat(c.n, " x ", c.dim));
    const auto data = random_vectors(c.n, c.dim, 5);
    const auto queries = random_vectors(100, c.dim, 7);
    BruteForce truth;
    for (size_t i = 0; i < c.n; ++i) truth.put(rid(i), row(data, i, c.dim));

    const HnswIndex index = HnswIndex::build(c.dim, rids_for(c.n), data, 4);
    EXPECT_EQ(index.live_count(), c.n);
    EXPECT_GE(mean_recall(index, truth, queries, c.dim), 0.95);
    check_invariants(index);
  }
}

// Slots, rids, vectors, levels, entry point and max level are those of
// inserting the same pairs one by one with the same seed; a repeated rid
// keeps its first slot and its last vector. Only the links may differ. Both
// ways of finding candidates (over the vectors, over int8 codes).
TEST(HnswBuildTest, HoldsWhatInsertsHold) {
  for (const size_t dim : {size_t{16}, size_t{128}}) {
    const size_t n = 1500 / kSanitizerShrink;
    const auto data = random_vectors(n, dim, 12);
    std::vector<std::string> rids;
    for (size_t i = 0; i < n; ++i) rids.push_back(i % 7 == 6 ? rid(i / 2) : rid(i));

    HnswIndex inserted(dim, kSeed);
    for (size_t i = 0; i < n; ++i) inserted.insert(rids[i], row(data, i, dim));
    auto without_links = [](std::vector<SlotState> states) {
      for (auto& st : states) st.lists.clear();
      return states;
    };
    const auto expected = without_links(snapshot(inserted));

    for (size_t threads : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(str_cat(dim, " components, ", threads, " threads"));
      const HnswIndex built = HnswIndex::build(dim, kSeed, rids, data, threads);
      EXPECT_EQ(without_links(snapshot(built)), expected);
      EXPECT_EQ(built.entry_point(), inserted.entry_point());
      EXPECT_EQ(built.max_level(), inserted.max_level());
      EXPECT_EQ(built.live_count(), inserted.live_count());
      EXPECT_TRUE(built.free_slots().empty());
      check_invariants(built);
      // Every node is linked: its own vector finds it.
      for (uint32_t s = 0; s < built.slot_count(); ++s) {
        const auto hits = built.search(built.vector_at(s), 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].rid, built.rid_at(s));
      }
    }

    // On one thread the build is deterministic, links included.
    EXPECT_EQ(snapshot(HnswIndex::build(dim, kSeed, rids, data, 1)),
              snapshot(HnswIndex::build(dim, kSeed, rids, data, 1)));
  }
}

TEST(HnswBuildTest, SmallAndInvalidInputs) {
  const size_t dim = 4;
  const HnswIndex empty = HnswIndex::build(dim, {}, {}, 4);
  EXPECT_EQ(empty.slot_count(), 0u);
  EXPECT_FALSE(empty.entry_point().has_value());
  EXPECT_TRUE(empty.search(std::vector<float>{1, 0, 0, 0}, 3).empty());

  // Fewer nodes than are linked one by one before any thread starts; a zero
  // vector among them stays at distance 1 from everything.
  const std::vector<std::string> rids = {"a", "zero", "b"};
  const std::vector<float> data = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  const HnswIndex small = HnswIndex::build(dim, rids, data, 4);
  EXPECT_EQ(small.live_count(), 3u);
  const auto hits = small.search(std::vector<float>{1, 0.1f, 0, 0}, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].rid, "a");
  EXPECT_EQ(hits[2].rid, "zero");
  EXPECT_EQ(hits[2].distance, 1.0);

  try {
    HnswIndex::build(dim, rids, std::vector<float>(11, 1.0f), 2);
    FAIL();
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_STREQ(e.what(), "invalid input: bulk build: 3 rids need 12 vector components, got 11");
  }
  HnswIndex::Builder builder(dim);
  try {
    builder.add("a", std::vector<float>(5, 1.0f));
    FAIL();
  } catch (const VexlorDbError& e) {
    EXPECT_STREQ(e.what(), "invalid input: embedding dimension mismatch: expected 4, got 5");
  }

  // finish() leaves the builder empty.
  builder.add("a", std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(builder.size(), 1u);
  EXPECT_EQ(builder.finish(2).live_count(), 1u);
  EXPECT_EQ(builder.size(), 0u);
  EXPECT_EQ(builder.finish(2).slot_count(), 0u);
}

// A built index takes removals, revivals, slot reuse and copies like any
// other.
TEST(HnswBuildTest, BuiltIndexTakesLaterChanges) {
  const size_t n = 3000, dim = 16;
  const auto data = random_vectors(n + 300, dim, 13);
  HnswIndex index = HnswIndex::build(dim, kSeed, rids_for(n), row(data, 0, dim * n), 4);
  const HnswIndex before = index;
  for (size_t i = 0; i < 300; ++i) ASSERT_TRUE(index.remove(rid(i * 5)));
  for (size_t i = 0; i < 300; ++i) index.insert(str_cat("new", i), row(data, n + i, dim));
  index.insert(rid(1), row(data, n, dim));  // in-place update
  EXPECT_EQ(index.slot_count(), n + 1) << "all freed slots but the entry point's reused";
  check_invariants(index);
  EXPECT_EQ(before.live_count(), n);
  check_invariants(before);

  for (size_t i = 1; i < 300; ++i) {
    const auto hits = index.search(row(data, n + i, dim), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rid, str_cat("new", i));
  }
  for (size_t i = 2; i < n; ++i) {
    if (i % 5 == 0) continue;
    const auto hits = index.search(row(data, i, dim), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rid, rid(i));
  }
}

// A Builder over a copy of an index links many nodes into the copy's graph
// on several threads (a compaction's fold), cloning the chunks it shares
// with the index it was copied from as the threads first write to them;
// that index is untouched, and stays searchable meanwhile (searches run
// on it during the build, as a database's recalls do during a fold). Both
// ways of finding candidates, and with and without codes (few nodes added
// to a large graph).
TEST(HnswBuildTest, BuilderOverACopyLinksIntoItsGraph) {
  struct Case {
    size_t dim, added;
  };
  for (const Case& c : {Case{16, 2000}, Case{128, 2000}, Case{128, 300}}) {
    SCOPED_TRACE(str_cat(c.dim, " + ", c.added));
    const size_t n = 3000 / kSanitizerShrink, added = c.added / kSanitizerShrink;
    const auto data = random_vectors(n + added, c.dim, 14);
    const HnswIndex before = HnswIndex::build(c.dim, kSeed, rids_for(n), row(data, 0, c.dim * n), 4);
    const std::vector<SlotState> before_slots = snapshot(before);

    HnswIndex::Builder builder{HnswIndex(before)};
    for (size_t i = 0; i < added; ++i) builder.add(str_cat("new", i), row(data, n + i, c.dim));
    std::atomic<bool> built{false};
    size_t searched = 0, wrong = 0;
    std::thread reader([&] {
      for (size_t i = 0; searched == 0 || !built.load(); i = (i + 41) % n, ++searched) {
        const auto hits = before.search(row(data, i, c.dim), 1);
        wrong += hits.empty() || hits[0].rid != rid(i);
      }
    });
    const HnswIndex index = builder.finish(4);
    built.store(true);
    reader.join();
    EXPECT_LE(wrong, searched / 100) << "of " << searched << " searches of the copied index";

    EXPECT_EQ(index.live_count(), n + added);
    check_invariants(index);
    size_t found = 0;
    for (size_t i = 0; i < added; ++i) {
      const auto hits = index.search(row(data, n + i, c.dim), 1);
      found += !hits.empty() && hits[0].rid == str_cat("new", i);
    }
    EXPECT_GE(found, added * 99 / 100);
    for (size_t i = 0; i < n; i += 37) {
      EXPECT_EQ(index.search(row(data, i, c.dim), 1)[0].rid, rid(i));
    }
    EXPECT_TRUE(snapshot(before) == before_slots) << "the copied index changed";
  }
}

// A list marked as holding what select_diverse keeps of it is cut back
// without sorting it again, also by a later fold (the mark lives with the
// list). That shortcut must give what cutting the list back in full gives:
// folding in steps on one thread yields the same graph whether the marks
// from earlier builds and inserts are kept or lapsed (rewriting a vector
// with itself lapses every mark and changes nothing else). A list changed
// without its mark being cleared would be cut back wrongly and differ.
TEST(HnswBuildTest, FoldsInStepsCutListsBackAsAFullCutDoes) {
  const size_t dim = 16, n = 2000 / kSanitizerShrink, singles = 300, step = 600;
  const auto data = random_vectors(n + singles + 3 * step, dim, 15);
  HnswIndex base = HnswIndex::build(dim, kSeed, rids_for(n), row(data, 0, dim * n), 4);
  for (size_t i = 0; i < singles; ++i) base.insert(str_cat("one", i), row(data, n + i, dim));

  HnswIndex kept = base, lapsed = base;
  for (size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(str_cat("step ", s));
    lapsed.insert(rid(0), row(data, 0, dim));
    HnswIndex::Builder a{HnswIndex(kept)}, b{HnswIndex(lapsed)};
    for (size_t i = 0; i < step; ++i) {
      const auto v = row(data, n + singles + s * step + i, dim);
      a.add(str_cat("fold", s, "-", i), v);
      b.add(str_cat("fold", s, "-", i), v);
    }
    kept = a.finish(1);
    lapsed = b.finish(1);
    ASSERT_TRUE(snapshot(kept) == snapshot(lapsed));
  }
  check_invariants(kept);
}

}  // namespace
}  // namespace vexlordb
