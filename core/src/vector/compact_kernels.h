// Compact vectors: an int8 code of each vector with a per-vector scale, a
// quarter of the f32 vector's bytes, and what an exact search needs to scan
// the codes first and measure only the vectors that may be among the
// nearest.
//
// A vector v is coded as scale * code (code in [-127, 127]) and keeps
// `error` >= |v - scale * code|, the Euclidean norm of what the code misses.
// A query x is coded the same way, in finer int16 steps (query_levels()),
// so its code misses far less. From the integer dot product of the two
// codes, dot_range() gives an interval that holds the dot product of x and
// v computed exactly (and dot_f64's rounded value of it):
//   x . v = tx sv (px . cv) + tx (px . ev) + (fx . v),
// |tx (px . ev)| <= tx |px| error_v and |fx . v| <= error_x |v| (Cauchy-
// Schwarz), widened by a margin far above the rounding of the f64 sums.
// A cosine distance computed from the dot product is monotone in it (every
// rounded operation is), so the interval's ends give bounds of the distance
// dot_f64 would give.
//
// The kernels come in a portable version and versions for AVX2 and for
// AVX-512BW, chosen once per process from the processor's feature flags;
// all give the same (integer, exact) results.

#ifndef VEXLORDB_VECTOR_COMPACT_KERNELS_H_
#define VEXLORDB_VECTOR_COMPACT_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexlordb::compact {

// Codes are kept for vectors of at least kMinDim components (shorter ones
// are cheap to measure exactly) and at most kMaxDim (the int32 sum of the
// code products stays exact).
inline constexpr size_t kMinDim = 128;
inline constexpr size_t kMaxDim = size_t{1} << 16;
inline bool coded_dim(size_t dim) { return dim >= kMinDim && dim <= kMaxDim; }

// What a code leaves of its vector: v ~ scale * code, and
// |v - scale * code| <= error. An infinite error (a vector with a
// non-finite component) bounds nothing: such a vector must be measured.
struct CodeBound {
  double scale = 0.0;
  double error = 0.0;
};

// Codes v into out[0, v.size()).
CodeBound encode(std::span<const float> v, int8_t* out);

// The steps a query's code takes either side of 0 for vectors of n
// components: as many as int16 holds while n products of a code step and
// a query step add up exactly in int32 (32767 up to 516 components, 258 at
// kMaxDim), so the query's code misses little beside the vector's.
long query_levels(size_t n);

// A query's code, in int16 steps of query_levels(n).
struct QueryCode {
  std::vector<int16_t> code;
  double scale = 0.0;
  double error = 0.0;
  double code_norm = 0.0;  // |code|
  // False when the query has a non-finite component or a norm of 0: every
  // vector must then be measured exactly.
  bool usable = false;
};
void encode_query(std::span<const float> query, QueryCode& out);

// An interval of the dot product of a query and a vector.
struct DotRange {
  double lo;
  double hi;
};

// The interval that holds the exact dot product of a query (its norm and
// code) and a vector (its norm, and its code's scale and error), both of
// `n` components, given the dot product of their codes. Requires a usable
// query and a finite error.
inline DotRange dot_range(int32_t code_dot, const QueryCode& query, double query_norm,
                          double scale, double error, double norm) {
  const double approx = static_cast<double>(code_dot) * (query.scale * scale);
  // The relative margin covers the rounding of the residual norms and of
  // this arithmetic; the absolute one the rounding of an f64 sum of up to
  // kMaxDim products (below 2^16 * 2^-53 |x| |v|).
  const double spread = (query.scale * query.code_norm * error + query.error * norm) *
                            (1.0 + 0x1p-30) +
                        0x1p-30 * query_norm * norm;
  return {approx - spread, approx + spread};
}

// out[j] = the dot product of `query` (n int16 components) and the code
// codes[j * n, (j + 1) * n), for j < count.
using CodeDotsFn = void (*)(const int16_t* query, const int8_t* codes, size_t n, size_t count,
                            int32_t* out);
void code_dots_portable(const int16_t* query, const int8_t* codes, size_t n, size_t count,
                        int32_t* out);
// Must only be called when kernels::avx2_fma_available().
void code_dots_avx2(const int16_t* query, const int8_t* codes, size_t n, size_t count,
                    int32_t* out);
// Must only be called when avx512bw_available().
void code_dots_avx512(const int16_t* query, const int8_t* codes, size_t n, size_t count,
                      int32_t* out);
// True when the processor (and the operating system) support AVX-512BW.
bool avx512bw_available();
// The version for this processor.
CodeDotsFn code_dots_kernel();

}  // namespace vexlordb::compact

#endif  // VEXLORDB_VECTOR_COMPACT_KERNELS_H_
