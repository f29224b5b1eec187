#include "vector/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vector/vector_test_support.h"

namespace vexlordb::kernels {
namespace {

using DotImpl = double (*)(std::span<const float>, std::span<const float>);

struct Version {
  std::string name;
  DotImpl dot;
};

// The versions this processor can run.
std::vector<Version> versions() {
  std::vector<Version> out = {{"portable", &dot_f64_portable}, {"dispatch", &dot_f64}};
  if (avx2_fma_available()) out.push_back({"avx2_fma", &dot_f64_avx2_fma});
  return out;
}

// Sum of |a_i * b_i| over the common prefix: the scale of the rounding error
// any summation order may make.
double magnitude(std::span<const float> a, std::span<const float> b) {
  double m = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    m += std::fabs(static_cast<double>(a[i]) * static_cast<double>(b[i]));
  }
  return m;
}

// Small integers, n of them, for a and for b: every sum of their products
// is exact in f32 as well as in f64.
std::pair<std::vector<float>, std::vector<float>> small_integers(size_t n) {
  std::vector<float> a(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    a[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    b[i] = static_cast<float>(static_cast<int>(i % 5) + 1);
  }
  return {a, b};
}

long double reference_dot(std::span<const float> a, std::span<const float> b) {
  long double s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    s += static_cast<long double>(a[i]) * static_cast<long double>(b[i]);
  }
  return s;
}

TEST(KernelsTest, ExactCases) {
  struct Case {
    std::string name;
    std::vector<float> a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0.0},
      {"one empty", {1, 2, 3}, {}, 0.0},
      {"unequal lengths use the common prefix", {1, 2, 3}, {1, 1}, 3.0},
      {"zero vector", std::vector<float>(19, 0.0f), std::vector<float>(19, 5.0f), 0.0},
      {"beyond f32 range stays finite", {1e30f}, {1e30f},
       static_cast<double>(1e30f) * static_cast<double>(1e30f)},
      {"sixteen ones", std::vector<float>(16, 1.0f), std::vector<float>(16, 2.0f), 32.0},
  };
  for (const auto& version : versions()) {
    for (const auto& c : cases) {
      EXPECT_EQ(version.dot(c.a, c.b), c.expected) << version.name << ": " << c.name;
    }
  }
}

// Lengths 1..7 run through the tails only; longer ones mix whole steps and
// tails. Small integers make every sum exact, so every version must agree
// exactly; random values must agree within 1e-12 of the magnitude.
TEST(KernelsTest, TailsAndStepsAgreeAcrossVersions) {
  for (size_t n = 0; n <= 70; ++n) {
    const auto [ia, ib] = small_integers(n);
    const auto ra = testing_support::random_vectors(1, n, 100 + n);
    const auto rb = testing_support::random_vectors(1, n, 200 + n);
    const double exact = static_cast<double>(reference_dot(ia, ib));
    const double ref = static_cast<double>(reference_dot(ra, rb));
    const double tolerance = 1e-12 * magnitude(ra, rb);
    for (const auto& version : versions()) {
      EXPECT_EQ(version.dot(ia, ib), exact) << version.name << " n=" << n;
      EXPECT_NEAR(version.dot(ra, rb), ref, tolerance) << version.name << " n=" << n;
    }
    if (avx2_fma_available()) {
      EXPECT_NEAR(dot_f64_avx2_fma(ra, rb), dot_f64_portable(ra, rb), tolerance) << "n=" << n;
    }
  }
}

TEST(KernelsTest, LargeMagnitudesAgree) {
  std::vector<float> a(37), b(37);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>((i % 2 ? -1.0 : 1.0) * 1e18 * static_cast<double>(i + 1));
    b[i] = static_cast<float>(3e17 * static_cast<double>(i % 9 + 1));
  }
  const double ref = static_cast<double>(reference_dot(a, b));
  for (const auto& version : versions()) {
    const double got = version.dot(a, b);
    EXPECT_TRUE(std::isfinite(got)) << version.name;
    EXPECT_NEAR(got, ref, 1e-12 * magnitude(a, b)) << version.name;
  }
}

// A search widens its query once; the wide kernel must return exactly what
// the dispatched kernel returns for the same operands.
TEST(KernelsTest, WideOperandKernelMatchesDispatchExactly) {
  std::vector<double> wide;
  for (size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 24u, 64u, 100u, 384u}) {
    const auto a = testing_support::random_vectors(1, n, 300 + n);
    const auto b = testing_support::random_vectors(1, n, 400 + n);
    widen(a, wide);
    EXPECT_EQ(wide_dot_kernel()(wide.data(), b.data(), n), dot_f64(a, b)) << "n=" << n;
    EXPECT_EQ(dot_kernel()(a.data(), b.data(), n), dot_f64(a, b)) << "n=" << n;
  }
}

// The f32-accumulated kernels that steer graph walks: exact on small
// integers (every partial sum fits in f32), and within f32 rounding of the
// exact dot product elsewhere, across steps of 64, 32, 16 and 8 and the
// tails (masked ones in the AVX-512 version).
TEST(KernelsTest, F32KernelsAgreeWithTheExactDot) {
  std::vector<std::pair<std::string, F32DotFn>> f32_versions = {
      {"portable", &dot_f32_portable}, {"dispatch", f32_dot_kernel()}};
  if (avx2_fma_available()) f32_versions.push_back({"avx2_fma", &dot_f32_avx2_fma});
  if (avx512_available()) f32_versions.push_back({"avx512", &dot_f32_avx512});
  for (size_t n = 0; n <= 140; ++n) {
    const auto [ia, ib] = small_integers(n);
    const auto ra = testing_support::random_vectors(1, n, 500 + n);
    const auto rb = testing_support::random_vectors(1, n, 600 + n);
    const double ref = static_cast<double>(reference_dot(ra, rb));
    const double tolerance = 1e-5 * magnitude(ra, rb);
    for (const auto& [name, dot] : f32_versions) {
      EXPECT_EQ(dot(ia.data(), ib.data(), n), static_cast<double>(reference_dot(ia, ib)))
          << name << " n=" << n;
      EXPECT_NEAR(dot(ra.data(), rb.data(), n), ref, tolerance) << name << " n=" << n;
    }
  }
}

// The promise that lets f32 distances steer while exact ones decide: for
// norms f32_safe_norm accepts, the cosine distance from every f32 kernel
// lies within f32_distance_slack of the exact one. Cases: random vectors,
// near-orthogonal pairs with large cancelling terms (the worst relative
// error of the dot product), and scales at both ends of the safe range.
TEST(KernelsTest, F32DistancesStayWithinTheSlack) {
  std::vector<std::pair<std::string, F32DotFn>> f32_versions = {
      {"portable", &dot_f32_portable}, {"dispatch", f32_dot_kernel()}};
  if (avx2_fma_available()) f32_versions.push_back({"avx2_fma", &dot_f32_avx2_fma});
  if (avx512_available()) f32_versions.push_back({"avx512", &dot_f32_avx512});
  for (size_t n : {1u, 3u, 17u, 64u, 100u, 384u, 768u, 1536u, 4099u}) {
    const double slack = f32_distance_slack(n);
    ASSERT_TRUE(std::isfinite(slack) && slack > 0.0 && slack < 1e-3) << "n=" << n;
    for (uint64_t seed = 0; seed < 8; ++seed) {
      auto a = testing_support::random_vectors(1, n, 700 + seed);
      auto b = testing_support::random_vectors(1, n, 800 + seed);
      if (seed % 2 == 1) {
        // b becomes nearly orthogonal to a, with terms of 1e4 that cancel.
        const double along = dot_f64(a, b) / dot_f64(a, a);
        for (size_t i = 0; i < n; ++i) b[i] = 1e4f * (b[i] - static_cast<float>(along) * a[i]);
      }
      for (const float scale : {1.0f, 0x1p-28f, 0x1p26f}) {
        std::vector<float> sa(a), sb(b);
        for (float& x : sa) x *= scale;
        const double na = norm_f64(sa), nb = norm_f64(sb);
        if (!f32_safe_norm(na) || !f32_safe_norm(nb)) continue;
        const double exact = cosine_distance(dot_f64(sa, sb), na, nb);
        for (const auto& [name, dot] : f32_versions) {
          const double approx = cosine_distance(dot(sa.data(), sb.data(), n), na, nb);
          EXPECT_LE(std::fabs(approx - exact), slack)
              << name << " n=" << n << " seed=" << seed << " scale=" << scale;
        }
      }
    }
  }
  EXPECT_FALSE(f32_safe_norm(0.0));
  EXPECT_FALSE(f32_safe_norm(0x1p-31));
  EXPECT_FALSE(f32_safe_norm(0x1p31));
  EXPECT_FALSE(f32_safe_norm(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(f32_safe_norm(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(f32_safe_norm(1.0));
  EXPECT_TRUE(std::isinf(f32_distance_slack(size_t{1} << 23)));
}

// The int8 kernel that finds candidates in a bulk build is exact: integer
// sums, across steps of 32 and the tails, at the extremes of the range.
TEST(KernelsTest, I8KernelsAreExact) {
  std::vector<std::pair<std::string, I8DotFn>> i8_versions = {
      {"portable", &dot_i8_portable}, {"dispatch", i8_dot_kernel()}};
  if (avx2_fma_available()) i8_versions.push_back({"avx2", &dot_i8_avx2});
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 100u, 384u, 4096u}) {
    std::vector<int8_t> a(n), b(n), low(n, -128), high(n, 127);
    int64_t expected = 0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 255) - 127);
      b[i] = static_cast<int8_t>(static_cast<int>(i * 91 % 251) - 125);
      expected += int64_t{a[i]} * b[i];
    }
    for (const auto& [name, dot] : i8_versions) {
      EXPECT_EQ(dot(a.data(), b.data(), n), expected) << name << " n=" << n;
      EXPECT_EQ(dot(low.data(), low.data(), n), static_cast<int32_t>(n) * 16384)
          << name << " n=" << n;
      EXPECT_EQ(dot(low.data(), high.data(), n), -static_cast<int32_t>(n) * 16256)
          << name << " n=" << n;
    }
  }
}

TEST(KernelsTest, NormAndDistance) {
  EXPECT_EQ(norm_f64(std::vector<float>{}), 0.0);
  EXPECT_EQ(norm_f64(std::vector<float>{3, 4}), 5.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double dot, na, nb, expected;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 1.0, 1.0},     // zero vector
      {0.0, 1.0, 0.0, 1.0},     // zero vector
      {5.0, nan, 1.0, 1.0},     // NaN norm is not above 0
      {1.0, 1.0, 1.0, 0.0},     // same direction
      {-1.0, 1.0, 1.0, 2.0},    // opposite
      {0.0, 2.0, 3.0, 1.0},     // orthogonal
      {1.5, 1.0, 1.0, 0.0},     // clamped below
      {-1.5, 1.0, 1.0, 2.0},    // clamped above
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cosine_distance(c.dot, c.na, c.nb), c.expected)
        << c.dot << " " << c.na << " " << c.nb;
  }
}

TEST(CosineSimilarityTest, Cases) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    double expected;
  };
  const Case cases[] = {
      {"identical", {1, 2, 3}, {1, 2, 3}, 1.0},
      {"opposite", {1, 0}, {-2, 0}, -1.0},
      {"orthogonal", {1, 0}, {0, 5}, 0.0},
      {"shorter length only", {1, 0, 9}, {1, 0}, 1.0},
      {"zero norm", {0, 0}, {1, 1}, 0.0},
      {"empty", {}, {1, 1}, 0.0},
      {"45 degrees", {1, 0}, {1, 1}, 1.0 / std::sqrt(2.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(cosine_similarity(c.a, c.b), c.expected);
  }
}

// The batched similarities are the single ones to the bit, whatever the
// number of vectors (full groups and a remainder), with vectors of another
// length, zero vectors and a zero query among them.
TEST(CosineSimilarityTest, ManyAtOnceMatchOneByOneExactly) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  auto random_vector = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = component(rng);
    return v;
  };
  for (size_t dim : {size_t{3}, size_t{64}, size_t{67}, size_t{384}}) {
    for (bool zero_query : {false, true}) {
      std::vector<float> query = zero_query ? std::vector<float>(dim, 0.0f) : random_vector(dim);
      std::vector<std::vector<float>> vectors;
      for (size_t i = 0; i < 11; ++i) vectors.push_back(random_vector(dim));
      vectors[2] = std::vector<float>(dim, 0.0f);
      vectors[5] = random_vector(dim + 1);
      vectors[9] = {};
      std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
      std::vector<double> out(spans.size(), -7.0);
      cosine_similarities(spans, query, out);
      for (size_t i = 0; i < vectors.size(); ++i) {
        SCOPED_TRACE(std::to_string(dim) + " " + std::to_string(i));
        EXPECT_EQ(std::bit_cast<uint64_t>(out[i]),
                  std::bit_cast<uint64_t>(cosine_similarity(vectors[i], query)));
      }
    }
  }
}

}  // namespace
}  // namespace vexlordb::kernels
