#include "vector/compact_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vector/kernels.h"

namespace vexlordb::compact {
namespace {

// Every version gives the exact integer dot products, across the steps of
// 32 and 64 and their tails, at the extremes of the code ranges (a query's
// steps reach query_levels(n)), for many codes read one after another.
TEST(CompactKernelsTest, CodeDotsAreExactInEveryVersion) {
  std::vector<std::pair<std::string, CodeDotsFn>> versions = {
      {"portable", &code_dots_portable}, {"dispatch", code_dots_kernel()}};
  if (kernels::avx2_fma_available()) versions.push_back({"avx2", &code_dots_avx2});
  if (avx512bw_available()) versions.push_back({"avx512", &code_dots_avx512});
  std::mt19937 rng(3);
  for (size_t n : {1u, 31u, 32u, 33u, 63u, 64u, 96u, 100u, 384u, 1000u}) {
    const size_t count = 5;
    std::vector<int16_t> query(n);
    std::vector<int8_t> codes(n * count);
    for (auto& q : query) q = static_cast<int16_t>(static_cast<int>(rng() % 255) - 127);
    for (auto& c : codes) c = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
    // The last code is at the extreme opposite the query's extremes.
    std::vector<int16_t> high(n, static_cast<int16_t>(query_levels(n)));
    for (size_t i = 0; i < n; ++i) codes[(count - 1) * n + i] = -127;
    std::vector<int32_t> expected(count), expected_high(count);
    for (size_t j = 0; j < count; ++j) {
      int64_t sum = 0, sum_high = 0;
      for (size_t i = 0; i < n; ++i) {
        sum += int64_t{query[i]} * codes[j * n + i];
        sum_high += int64_t{high[i]} * codes[j * n + i];
      }
      expected[j] = static_cast<int32_t>(sum);
      expected_high[j] = static_cast<int32_t>(sum_high);
    }
    for (const auto& [name, dots] : versions) {
      std::vector<int32_t> out(count, -1);
      dots(query.data(), codes.data(), n, count, out.data());
      EXPECT_EQ(out, expected) << name << " n=" << n;
      dots(high.data(), codes.data(), n, count, out.data());
      EXPECT_EQ(out, expected_high) << name << " n=" << n;
    }
  }
}

// The interval dot_range gives from two codes holds the f64 dot product
// of the vectors themselves, and the residual a code reports bounds what
// it misses, over random vectors and ones built to strain the bound: a
// huge dynamic range, components at half steps, subnormals, a vector
// nearly parallel to the query, and a query of one spike.
TEST(CompactKernelsTest, DotRangeHoldsTheExactDotProduct) {
  const size_t dim = 384;
  std::mt19937_64 gen(17);
  std::normal_distribution<float> normal;
  auto random = [&](float spread) {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(gen) * spread;
    return v;
  };
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 40; ++i) vectors.push_back(random(i % 2 ? 1.0f : 1e-3f));
  std::vector<float> wide = random(1.0f);
  wide[0] = 1e30f;
  wide[1] = -1e-30f;
  vectors.push_back(wide);
  std::vector<float> half_steps(dim);
  for (size_t i = 0; i < dim; ++i) half_steps[i] = static_cast<float>(i % 255) - 127.0f + 0.5f;
  half_steps[0] = 127.0f;
  vectors.push_back(half_steps);
  std::vector<float> tiny(dim, std::numeric_limits<float>::denorm_min());
  tiny[3] = 4e-45f;
  vectors.push_back(tiny);
  std::vector<float> spike(dim, 0.0f);
  spike[7] = 3.0f;
  vectors.push_back(spike);

  std::vector<std::vector<float>> queries = {random(1.0f), spike, half_steps};
  std::vector<float> near = vectors[1];
  for (float& x : near) x = std::nextafter(x, 10.0f);
  queries.push_back(near);

  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const std::vector<float>& query = queries[qi];
    QueryCode code;
    encode_query(query, code);
    ASSERT_TRUE(code.usable);
    const double query_norm = kernels::norm_f64(query);
    for (size_t vi = 0; vi < vectors.size(); ++vi) {
      const std::vector<float>& v = vectors[vi];
      std::vector<int8_t> vcode(dim);
      const CodeBound bound = encode(v, vcode.data());
      ASSERT_TRUE(std::isfinite(bound.error));
      long double missed = 0;
      for (size_t i = 0; i < dim; ++i) {
        const long double r = static_cast<long double>(v[i]) -
                              static_cast<long double>(bound.scale) * vcode[i];
        missed += r * r;
      }
      EXPECT_LE(std::sqrt(missed), static_cast<long double>(bound.error) * (1 + 1e-12))
          << "vector " << vi;
      std::vector<int32_t> code_dot(1);
      code_dots_portable(code.code.data(), vcode.data(), dim, 1, code_dot.data());
      const DotRange range = dot_range(code_dot[0], code, query_norm, bound.scale, bound.error,
                                       kernels::norm_f64(v));
      const double exact = kernels::dot_f64(query, v);
      EXPECT_LE(range.lo, exact) << "query " << qi << " vector " << vi;
      EXPECT_GE(range.hi, exact) << "query " << qi << " vector " << vi;
    }
  }
}

// A vector that cannot be bounded says so, and a query that cannot be
// coded is not usable; a zero vector is coded exactly.
TEST(CompactKernelsTest, UnboundedAndZeroVectors) {
  const size_t dim = 130;
  std::vector<int8_t> out(dim);
  for (float bad : {std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> v(dim, 1.0f);
    v[5] = bad;
    EXPECT_TRUE(std::isinf(encode(v, out.data()).error));
    QueryCode code;
    encode_query(v, code);
    EXPECT_FALSE(code.usable);
  }
  const std::vector<float> zero(dim, 0.0f);
  const CodeBound bound = encode(zero, out.data());
  EXPECT_EQ(bound.error, 0.0);
  EXPECT_EQ(out, std::vector<int8_t>(dim, 0));
  QueryCode code;
  encode_query(zero, code);
  EXPECT_FALSE(code.usable);
}

}  // namespace
}  // namespace vexlordb::compact
