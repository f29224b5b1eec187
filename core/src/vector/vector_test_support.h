// Helpers shared by the vector module's tests: seeded random vectors and
// exact nearest neighbours.

#ifndef VEXLORDB_VECTOR_VECTOR_TEST_SUPPORT_H_
#define VEXLORDB_VECTOR_VECTOR_TEST_SUPPORT_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vector/hnsw.h"
#include "vector/kernels.h"
#include "vector/vector_hit.h"

namespace vexlordb::testing_support {

// Under ThreadSanitizer (roughly ten times slower) the larger index tests
// build smaller indexes: what they check about concurrency and correctness
// holds at any size.
inline constexpr size_t kSanitizerShrink =
#if defined(__SANITIZE_THREAD__)
    5;
#else
    1;
#endif

// n vectors of `dim` standard-normal components, row after row.
inline std::vector<float> random_vectors(size_t n, size_t dim, uint64_t seed) {
  // The seed alone determines the generator's state, so a test gets the same data on every run.
  // The distribution's algorithm is left to the standard library, so the values can differ between
  // library implementations.
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(n * dim);
  for (float& x : out) x = normal(gen);
  return out;
}

// A view into data, not a copy: it dangles once the vector is destroyed or reallocated. The index
// is not checked, so i must be below the number of rows.
inline std::span<const float> row(const std::vector<float>& data, size_t i, size_t dim) {
  return {data.data() + i * dim, dim};
}

inline double exact_distance(std::span<const float> a, std::span<const float> b) {
  return kernels::cosine_distance(kernels::dot_f64(a, b), kernels::norm_f64(a),
                                  kernels::norm_f64(b));
}

// A set of (rid, vector) pairs searched by brute force.
class BruteForce {
 public:
  void put(const std::string& rid, std::span<const float> v) {
    // A rid that is already present has its vector replaced.
    vectors_[rid] = std::vector<float>(v.begin(), v.end());
  }
  void erase(const std::string& rid) { vectors_.erase(rid); }

  std::vector<std::string> nearest(std::span<const float> query, size_t k) const {
    std::vector<std::pair<double, std::string>> all;
    all.reserve(vectors_.size());
    for (const auto& [rid, v] : vectors_) all.emplace_back(exact_distance(query, v), rid);
    // Keeps the middle iterator of partial_sort within the range when fewer than k vectors are
    // stored; an empty set gives an empty result.
    k = std::min(k, all.size());
    // Pairs compare by distance first and then by rid, so ties come out in a fixed order.
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
    return out;
  }

 private:
  std::map<std::string, std::vector<float>> vectors_;
};

// Share of the exact top-k found among the hits.
inline double recall_at(const std::vector<VectorHit>& hits, const std::vector<std::string>& truth) {
  // A set, so a rid that appears twice among the hits counts once. With truth a, b, c, d and hits
  // a, a, b, x the recall is 2 / 4 = 0.5. An empty truth gives 1.0, which avoids dividing by zero.
  std::set<std::string> found;
  for (const auto& h : hits) found.insert(h.rid);
  size_t n = 0;
  for (const auto& rid : truth) n += found.count(rid);
  return truth.empty() ? 1.0 : static_cast<double>(n) / static_cast<double>(truth.size());
}

// Everything observable about every slot, for comparing indexes.
struct SlotState {
  std::string rid;
  std::vector<float> vector;
  bool deleted;
  uint32_t level;
  std::vector<std::vector<uint32_t>> lists;
  bool operator==(const SlotState&) const = default;
};

// Walks all slots, deleted ones included, and copies the link lists of layers 0 up to the slot's
// own level. Two indexes compare equal only if their slot numbering and the order of their links
// agree too.
inline std::vector<SlotState> snapshot(const HnswIndex& index) {
  std::vector<SlotState> out;
  for (uint32_t s = 0; s < index.slot_count(); ++s) {
    SlotState st{index.rid_at(s), {}, index.is_deleted(s), index.level_of(s), {}};
    const auto v = index.vector_at(s);
    st.vector.assign(v.begin(), v.end());
    for (uint32_t l = 0; l <= st.level; ++l) st.lists.push_back(index.neighbours(s, l));
    out.push_back(std::move(st));
  }
  return out;
}

// Checks the structure of the index without stopping at the first failure. A slot must be deleted
// exactly when it is on the free list, link lists must respect the limit of their layer (kM0 on
// layer 0, kM above) and hold neither duplicates nor the slot itself.
inline void check_invariants(const HnswIndex& index) {
  size_t live = 0;
  std::set<uint32_t> free(index.free_slots().begin(), index.free_slots().end());
  EXPECT_EQ(free.size(), index.free_slots().size()) << "free slot listed twice";
  for (uint32_t s = 0; s < index.slot_count(); ++s) {
    if (!index.is_deleted(s)) ++live;
    EXPECT_EQ(index.is_deleted(s), free.count(s) == 1) << "slot " << s;
    EXPECT_LE(index.level_of(s), index.max_level());
    for (uint32_t l = 0; l <= index.level_of(s); ++l) {
      const auto list = index.neighbours(s, l);
      EXPECT_LE(list.size(), l == 0 ? HnswIndex::kM0 : HnswIndex::kM);
      EXPECT_EQ(std::set<uint32_t>(list.begin(), list.end()).size(), list.size())
          << "duplicate link in slot " << s << " layer " << l;
      EXPECT_EQ(std::count(list.begin(), list.end(), s), 0) << "self link " << s;
    }
    // The rid lookup is checked for live slots only; a deleted slot's rid is not required to lead
    // back to it.
    if (!index.is_deleted(s)) {
      EXPECT_EQ(index.slot_of(index.rid_at(s)), s);
    }
  }
  EXPECT_EQ(live, index.live_count());
}

}  // namespace vexlordb::testing_support

#endif  // VEXLORDB_VECTOR_VECTOR_TEST_SUPPORT_H_
