/*
 * Compresses float vectors into small integer codes with one scale per vector, and computes exact
 * integer dot products between an int16 query code and int8 stored codes. Both encoders go through
 * encode_into, which also returns a bound on the rounding error; query_levels picks the query's
 * range so that the int32 sums fit. The portable, AVX2 and AVX-512 kernels give the same integers
 * for such codes, so code_dots_kernel can choose by processor alone.
 */
#include "vector/compact_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vector/kernels.h"

namespace vexlordb::compact {

namespace {

// Codes v with `out` (int8 or int16) and returns the scale and a bound of
// the norm of the residual, both in f64: the scale puts the largest
// magnitude at `levels`, each component is rounded to the nearest step.
template <typename T>
CodeBound encode_into(std::span<const float> v, long levels, T* out) {
  double largest = 0.0;
  bool finite = true;
  for (float x : v) {
    // Tracked apart from largest because std::max(largest, NaN) keeps largest, so a NaN would
    // leave no trace there.
    finite = finite && std::isfinite(x);
    largest = std::max(largest, std::fabs(static_cast<double>(x)));
  }
  // The infinite error marks the code as useless for bounds, and encode_query turns it into usable
  // = false. The output is still zeroed so that it holds defined values.
  if (!finite) {
    std::fill(out, out + v.size(), T{0});
    return {0.0, std::numeric_limits<double>::infinity()};
  }
  // An all-zero or empty vector is represented exactly, hence the zero error. Returning here also
  // keeps the reciprocal of the scale below from dividing by zero.
  if (largest == 0.0) {
    std::fill(out, out + v.size(), T{0});
    return {0.0, 0.0};
  }
  // For {2.54, -1.0, 0.028} at 127 levels the scale is about 0.02 and the codes are 127, -50 and
  // 1; the last component leaves a residual of about 0.008.
  const double scale = largest / static_cast<double>(levels);
  const double step = 1.0 / scale;
  double residual = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double x = static_cast<double>(v[i]);
    // The clamp holds codes within -levels..levels. An int8 code is therefore never -128, which
    // the limit in query_levels relies on.
    const long q = std::clamp(std::lround(x * step), -levels, levels);
    out[i] = static_cast<T>(q);
    // Measured against scale * q, the value the code stands for, so any rounding in step or in x *
    // step is counted too.
    const double r = x - scale * static_cast<double>(q);
    residual += r * r;
  }
  // The residual's components are rounded: scale * q by up to 2^-53 of
  // `largest`, the difference and the sum by 2^-53 of themselves (times
  // the length); the error covers both.
  return {scale, std::sqrt(residual) * (1.0 + 0x1p-40) +
                     std::sqrt(static_cast<double>(v.size())) * largest * 0x1p-51};
}

// Also finishes the tail that the vector kernels below leave over.
int32_t code_dot_portable(const int16_t* q, const int8_t* c, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{q[i]} * int32_t{c[i]};
  return sum;
}

// Must run only on a processor with AVX2. Codes are widened to 16 bits, then madd multiplies them
// and adds neighbouring products into 32-bit lanes; a pair is at most 2 * 32767 * 127 = 8322818,
// so that step cannot overflow.
__attribute__((target("avx2"))) int32_t code_dot_avx2(const int16_t* q, const int8_t* c,
                                                       size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    const __m256i c1 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
    const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
    const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 16));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(q0, c0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(q1, c1));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  // Folds four lanes into one: {1, 2, 3, 4} plus its swapped halves gives {4, 6, 4, 6}, and adding
  // swapped neighbours then gives 10 in the lowest lane.
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0x4e));
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0xb1));
  return _mm_cvtsi128_si32(sum4) + code_dot_portable(q + i, c + i, n - i);
}

// GCC 12's AVX-512 headers read an undefined register on purpose in
// _mm512_reduce_add_epi32.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512bw"))) int32_t code_dot_avx512(const int16_t* q,
                                                                     const int8_t* c,
                                                                     size_t n) {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i c0 =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
    const __m512i c1 =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i + 32)));
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_loadu_si512(q + i), c0));
    acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(_mm512_loadu_si512(q + i + 32), c1));
  }
  // One half-size step keeps the scalar tail below 32 elements: for n = 100 the loop takes 64,
  // this takes 32 and the portable code takes 4.
  if (i + 32 <= n) {
    const __m512i c0 =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_loadu_si512(q + i), c0));
    i += 32;
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1)) +
         code_dot_portable(q + i, c + i, n - i);
}
#pragma GCC diagnostic pop

bool detect_avx512bw() {
  __builtin_cpu_init();
  // Both features are required because the kernel is compiled for both.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace

CodeBound encode(std::span<const float> v, int8_t* out) { return encode_into(v, 127, out); }

// Short vectors get the full int16 range, up to n = 516; longer ones get fewer levels. For n =
// 1536 the quotient is 11008, so the result is 11007, and 1536 * 127 * 11007 = 2147157504 stays
// below 2^31. An empty vector is treated as length 1 to avoid dividing by zero.
long query_levels(size_t n) {
  // n * 127 * levels < 2^31: the kernels' int32 sums stay exact.
  return static_cast<long>(
      std::min<size_t>(32767, (size_t{1} << 31) / (127 * std::max<size_t>(n, 1)) - 1));
}

void encode_query(std::span<const float> query, QueryCode& out) {
  out.code.resize(query.size());
  const CodeBound bound = encode_into(query, query_levels(query.size()), out.code.data());
  double squares = 0.0;
  // Summed in double, since three squares of 32767 already exceed int32.
  for (int16_t c : out.code) squares += static_cast<double>(c) * c;
  out.scale = bound.scale;
  out.error = bound.error;
  out.code_norm = std::sqrt(squares);
  // False for a query with a NaN or infinity, whose error is infinite, and for a zero or empty
  // one, whose scale is 0.
  out.usable = std::isfinite(bound.error) && bound.scale > 0.0;
}

// Codes lie back to back without padding, vector j starting at j * n, and out needs room for count
// results. A start can fall on any address, which is why the vector kernels use unaligned loads.
void code_dots_portable(const int16_t* query, const int8_t* codes, size_t n, size_t count,
                        int32_t* out) {
  for (size_t j = 0; j < count; ++j) out[j] = code_dot_portable(query, codes + j * n, n);
}

void code_dots_avx2(const int16_t* query, const int8_t* codes, size_t n, size_t count,
                    int32_t* out) {
  for (size_t j = 0; j < count; ++j) out[j] = code_dot_avx2(query, codes + j * n, n);
}

// Call only when avx512bw_available() is true.
void code_dots_avx512(const int16_t* query, const int8_t* codes, size_t n, size_t count,
                      int32_t* out) {
  for (size_t j = 0; j < count; ++j) out[j] = code_dot_avx512(query, codes + j * n, n);
}

bool avx512bw_available() {
  // The static is initialised once, even with several threads calling, so detection runs a single
  // time.
  static const bool available = detect_avx512bw();
  return available;
}

// Tries the widest kernel first and keeps the choice for the life of the process.
CodeDotsFn code_dots_kernel() {
  static const CodeDotsFn kernel = avx512bw_available()            ? &code_dots_avx512
                                   : kernels::avx2_fma_available() ? &code_dots_avx2
                                                                   : &code_dots_portable;
  return kernel;
}

}  // namespace vexlordb::compact
