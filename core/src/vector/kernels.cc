#include "vector/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlordb::kernels {

namespace {

// Every kernel below comes in two forms that give identical results: one
// over two f32 arrays, one whose first operand is already f64. Widening f32
// to f64 is exact, so only the grouping of the sums matters. Products are
// formed in f64 after widening. ISO C++ mode compiles with
// -ffp-contract=off, so a product followed by a sum is never fused unless
// written as an FMA.

inline double widen1(float x) { return static_cast<double>(x); }
inline double widen1(double x) { return x; }

// Portable: four partial sums over groups of four, then a tail.
template <typename A>
double dot_portable_impl(const A* a, const float* b, size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const size_t main_end = n & ~size_t{3};
  for (size_t i = 0; i < main_end; i += 4) {
    s0 += widen1(a[i]) * static_cast<double>(b[i]);
    s1 += widen1(a[i + 1]) * static_cast<double>(b[i + 1]);
    s2 += widen1(a[i + 2]) * static_cast<double>(b[i + 2]);
    s3 += widen1(a[i + 3]) * static_cast<double>(b[i + 3]);
  }
  const double main = (s2 + s3) + (s0 + s1);
  double tail = 0.0;
  for (size_t i = main_end; i < n; ++i) tail += widen1(a[i]) * static_cast<double>(b[i]);
  return main + tail;
}

double dot_portable_raw(const float* a, const float* b, size_t n) {
  return dot_portable_impl(a, b, n);
}
double dot_portable_wide(const double* a, const float* b, size_t n) {
  return dot_portable_impl(a, b, n);
}

// Four f64 lanes of a, starting at position i.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d load4(const float* a,
                                                                         size_t i) {
  return _mm256_cvtps_pd(_mm_loadu_ps(a + i));
}
__attribute__((target("avx2,fma"), always_inline)) inline __m256d load4(const double* a,
                                                                         size_t i) {
  return _mm256_loadu_pd(a + i);
}

// AVX2 + FMA. Accumulators A, B, C, D take positions 16j+0..3, 4..7, 8..11
// and 12..15 by fused multiply-add. When eight or more positions remain, one
// more step of eight goes into A and B. Then E = (A + C) + (B + D) lane by
// lane, main = (E0 + E2) + (E1 + E3), and the last n mod 8 positions are
// added one at a time as rounded products.
template <typename A>
__attribute__((target("avx2,fma"), always_inline)) inline double dot_avx2_impl(const A* a,
                                                                              const float* b,
                                                                              size_t n) {
  __m256d acc_a = _mm256_setzero_pd();
  __m256d acc_b = _mm256_setzero_pd();
  __m256d acc_c = _mm256_setzero_pd();
  __m256d acc_d = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc_a = _mm256_fmadd_pd(load4(a, i), load4(b, i), acc_a);
    acc_b = _mm256_fmadd_pd(load4(a, i + 4), load4(b, i + 4), acc_b);
    acc_c = _mm256_fmadd_pd(load4(a, i + 8), load4(b, i + 8), acc_c);
    acc_d = _mm256_fmadd_pd(load4(a, i + 12), load4(b, i + 12), acc_d);
  }
  if (i + 8 <= n) {
    acc_a = _mm256_fmadd_pd(load4(a, i), load4(b, i), acc_a);
    acc_b = _mm256_fmadd_pd(load4(a, i + 4), load4(b, i + 4), acc_b);
    i += 8;
  }
  alignas(32) double e[4];
  _mm256_store_pd(e, _mm256_add_pd(_mm256_add_pd(acc_a, acc_c), _mm256_add_pd(acc_b, acc_d)));
  double result = (e[0] + e[2]) + (e[1] + e[3]);
  for (; i < n; ++i) result += widen1(a[i]) * static_cast<double>(b[i]);
  return result;
}

__attribute__((target("avx2,fma"))) double dot_avx2_fma_raw(const float* a, const float* b,
                                                             size_t n) {
  return dot_avx2_impl(a, b, n);
}
__attribute__((target("avx2,fma"))) double dot_avx2_fma_wide(const double* a, const float* b,
                                                              size_t n) {
  return dot_avx2_impl(a, b, n);
}

// AVX2 + FMA in f32: four accumulators of eight lanes over steps of 32
// positions, steps of 8 into the first, then the rest one by one.
__attribute__((target("avx2,fma"))) float dot_f32_avx2_fma_impl(const float* a, const float* b,
                                                                 size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  }
  const __m256 sum8 = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(sum8), _mm256_extractf128_ps(sum8, 1));
  sum4 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
  sum4 = _mm_add_ss(sum4, _mm_movehdup_ps(sum4));
  float result = _mm_cvtss_f32(sum4);
  for (; i < n; ++i) result += a[i] * b[i];
  return result;
}

// GCC 12's AVX-512 headers fill unused lanes from a deliberately
// uninitialized variable, which -Wuninitialized reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
// AVX-512 in f32: four accumulators of sixteen lanes over steps of 64
// positions, steps of 16 into the first, then one masked step for the rest.
__attribute__((target("avx512f"))) float dot_f32_avx512_impl(const float* a, const float* b,
                                                             size_t n) {
  __m512 acc0 = _mm512_setzero_ps();
  __m512 acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps();
  __m512 acc3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
  }
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  }
  if (i < n) {
    const __mmask16 rest = static_cast<__mmask16>((1u << (n - i)) - 1);
    acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(rest, a + i), _mm512_maskz_loadu_ps(rest, b + i),
                           acc1);
  }
  const __m512 sum16 = _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3));
  const __m256 sum8 = _mm512_castps512_ps256(
      _mm512_add_ps(sum16, _mm512_shuffle_f32x4(sum16, sum16, 0xee)));
  __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(sum8), _mm256_extractf128_ps(sum8, 1));
  sum4 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
  sum4 = _mm_add_ss(sum4, _mm_movehdup_ps(sum4));
  return _mm_cvtss_f32(sum4);
}
#pragma GCC diagnostic pop

// AVX2 int8: 32 positions per step, widened to int16 and multiplied in
// pairs into eight int32 lanes; then the rest one by one.
__attribute__((target("avx2,fma"))) int32_t dot_i8_avx2_impl(const int8_t* a, const int8_t* b,
                                                              size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
    const __m256i b_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
    const __m256i a_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_lo, b_lo));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_hi, b_hi));
  }
  __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0x4e));
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0xb1));
  int32_t result = _mm_cvtsi128_si32(sum4);
  for (; i < n; ++i) result += int32_t{a[i]} * int32_t{b[i]};
  return result;
}

// The sums of cosine_similarities for four vectors at once, one lane per
// vector: each lane adds the same products in the same order as the scalar
// loop, so the sums are the same to the bit. Compiled without FMA on
// purpose: a fused multiply-add rounds once where the scalar loop rounds
// twice. Returns the number of positions summed (a multiple of four).
__attribute__((target("avx2"))) size_t four_cosine_sums_avx2(const float* x0, const float* x1,
                                                             const float* x2, const float* x3,
                                                             const float* b, size_t n,
                                                             double* dot, double* norm) {
  __m256d d = _mm256_load_pd(dot);
  __m256d q = _mm256_load_pd(norm);
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    __m128 r0 = _mm_loadu_ps(x0 + j);
    __m128 r1 = _mm_loadu_ps(x1 + j);
    __m128 r2 = _mm_loadu_ps(x2 + j);
    __m128 r3 = _mm_loadu_ps(x3 + j);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_t holds position j + t of each vector
    const __m128 rows[4] = {r0, r1, r2, r3};
    for (size_t t = 0; t < 4; ++t) {
      const __m256d v = _mm256_cvtps_pd(rows[t]);
      const __m256d y = _mm256_set1_pd(static_cast<double>(b[j + t]));
      d = _mm256_add_pd(d, _mm256_mul_pd(v, y));
      q = _mm256_add_pd(q, _mm256_mul_pd(v, v));
    }
  }
  _mm256_store_pd(dot, d);
  _mm256_store_pd(norm, q);
  return j;
}

bool detect_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool detect_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

size_t common_length(std::span<const float> a, std::span<const float> b) {
  return std::min(a.size(), b.size());
}

}  // namespace

double dot_f64_portable(std::span<const float> a, std::span<const float> b) {
  return dot_portable_raw(a.data(), b.data(), common_length(a, b));
}

double dot_f64_avx2_fma(std::span<const float> a, std::span<const float> b) {
  return dot_avx2_fma_raw(a.data(), b.data(), common_length(a, b));
}

bool avx2_fma_available() {
  static const bool available = detect_avx2_fma();
  return available;
}

DotFn dot_kernel() {
  static const DotFn kernel = avx2_fma_available() ? &dot_avx2_fma_raw : &dot_portable_raw;
  return kernel;
}

WideDotFn wide_dot_kernel() {
  static const WideDotFn kernel =
      avx2_fma_available() ? &dot_avx2_fma_wide : &dot_portable_wide;
  return kernel;
}

float dot_f32_portable(const float* a, const float* b, size_t n) {
  float s[8] = {};
  const size_t main_end = n & ~size_t{7};
  for (size_t i = 0; i < main_end; i += 8) {
    for (size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  }
  float result = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (size_t i = main_end; i < n; ++i) result += a[i] * b[i];
  return result;
}

float dot_f32_avx2_fma(const float* a, const float* b, size_t n) {
  return dot_f32_avx2_fma_impl(a, b, n);
}

float dot_f32_avx512(const float* a, const float* b, size_t n) {
  return dot_f32_avx512_impl(a, b, n);
}

bool avx512_available() {
  static const bool available = detect_avx512();
  return available;
}

F32DotFn f32_dot_kernel() {
  static const F32DotFn kernel = avx512_available()    ? &dot_f32_avx512
                                 : avx2_fma_available() ? &dot_f32_avx2_fma
                                                        : &dot_f32_portable;
  return kernel;
}

double f32_distance_slack(size_t n) {
  const double nu = static_cast<double>(n) * 0x1p-24;
  if (!(nu < 0.5)) return std::numeric_limits<double>::infinity();
  const double gamma = nu / (1.0 - nu);
  // 0.1% covers the rounding of the f64 norms and of the f64 dot product
  // (relative errors near 2^-53 n); the absolute term covers underflowed
  // products (at most n 2^-149 against |a| |b| >= 2^-60) and the few
  // roundings of the distance arithmetic.
  return gamma * 1.001 + 0x1p-40;
}

int32_t dot_i8_portable(const int8_t* a, const int8_t* b, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

int32_t dot_i8_avx2(const int8_t* a, const int8_t* b, size_t n) { return dot_i8_avx2_impl(a, b, n); }

I8DotFn i8_dot_kernel() {
  static const I8DotFn kernel = avx2_fma_available() ? &dot_i8_avx2 : &dot_i8_portable;
  return kernel;
}

void widen(std::span<const float> v, std::vector<double>& out) {
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
}

double dot_f64(std::span<const float> a, std::span<const float> b) {
  return dot_kernel()(a.data(), b.data(), common_length(a, b));
}

double norm_f64(std::span<const float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum);
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  double dot = 0;
  double norm_a = 0;
  double norm_b = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  if (norm_a == 0 || norm_b == 0) return 0.0;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// Four pairs at a time, each pair's three sums accumulated in the order
// cosine_similarity uses; pairs of another length take it one by one.
void cosine_similarities(std::span<const std::span<const float>> a, std::span<const float> b,
                         std::span<double> out) {
  constexpr size_t kLanes = 4;
  const size_t n = b.size();
  double norm_b = 0;
  for (size_t j = 0; j < n; ++j) norm_b += static_cast<double>(b[j]) * static_cast<double>(b[j]);
  auto finish = [&](double dot, double norm_a) {
    if (norm_a == 0 || norm_b == 0) return 0.0;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
  };
  size_t i = 0;
  while (i < a.size()) {
    size_t lanes = 0;
    size_t at[kLanes];
    for (; i < a.size() && lanes < kLanes; ++i) {
      if (a[i].size() == n) {
        at[lanes++] = i;
      } else {
        out[i] = cosine_similarity(a[i], b);
      }
    }
    if (lanes < kLanes) {
      for (size_t l = 0; l < lanes; ++l) out[at[l]] = cosine_similarity(a[at[l]], b);
      continue;
    }
    const float* x0 = a[at[0]].data();
    const float* x1 = a[at[1]].data();
    const float* x2 = a[at[2]].data();
    const float* x3 = a[at[3]].data();
    alignas(32) double dot[kLanes] = {};
    alignas(32) double norm[kLanes] = {};
    size_t j = 0;
    if (avx2_fma_available()) j = four_cosine_sums_avx2(x0, x1, x2, x3, b.data(), n, dot, norm);
    for (; j < n; ++j) {
      const double y = b[j];
      const double v0 = x0[j], v1 = x1[j], v2 = x2[j], v3 = x3[j];
      dot[0] += v0 * y;
      dot[1] += v1 * y;
      dot[2] += v2 * y;
      dot[3] += v3 * y;
      norm[0] += v0 * v0;
      norm[1] += v1 * v1;
      norm[2] += v2 * v2;
      norm[3] += v3 * v3;
    }
    for (size_t l = 0; l < kLanes; ++l) out[at[l]] = finish(dot[l], norm[l]);
  }
}

}  // namespace vexlordb::kernels
