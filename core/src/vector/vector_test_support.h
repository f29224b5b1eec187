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
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(n * dim);
  for (float& x : out) x = normal(gen);
  return out;
}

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
    vectors_[rid] = std::vector<float>(v.begin(), v.end());
  }
  void erase(const std::string& rid) { vectors_.erase(rid); }

  std::vector<std::string> nearest(std::span<const float> query, size_t k) const {
    std::vector<std::pair<double, std::string>> all;
    all.reserve(vectors_.size());
    for (const auto& [rid, v] : vectors_) all.emplace_back(exact_distance(query, v), rid);
    k = std::min(k, all.size());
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
  std::set<std::string> found;
  for (const auto& h : hits) found.insert(h.rid);
  size_t n = 0;
  for (const auto& rid : truth) n += found.count(rid);
  return truth.empty() ? 1.0 : static_cast<double>(n) / static_cast<double>(truth.size());
}

}  // namespace vexlordb::testing_support

#endif  // VEXLORDB_VECTOR_VECTOR_TEST_SUPPORT_H_
