// Similarity kernels: the dot product of two f32 vectors accumulated in f64,
// and the cosine distance built on it; and a faster dot product accumulated
// in f32, which the vector index uses only to steer its graph walks.
//
// Every distance of the vector index that is returned or decides anything
// rests on dot_f64. Two versions exist: a
// portable one and one for processors with AVX2 and fused multiply-add. The
// choice is made once per process from the processor's feature flags. The
// versions group their additions differently, so their results may differ in
// the last bits; each is deterministic for a given input.

#ifndef VEXLORDB_VECTOR_KERNELS_H_
#define VEXLORDB_VECTOR_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexlordb::kernels {

// Raw form of a dot kernel: only the first n positions of a and b are read.
using DotFn = double (*)(const float* a, const float* b, size_t n);

// Dot kernel whose first operand was widened to f64 beforehand (see
// widen()). For the same inputs it returns exactly what the DotFn of the
// same version returns; a search widens its query once and saves the
// conversion of one operand on every distance.
using WideDotFn = double (*)(const double* a, const float* b, size_t n);

// Portable dot product: four interleaved partial sums, then a tail.
double dot_f64_portable(std::span<const float> a, std::span<const float> b);

// AVX2 + FMA dot product. Must only be called when avx2_fma_available().
// Sixteen positions per step in four accumulators of four f64 lanes, one
// more step of eight when at least eight remain, then the rest one by one.
double dot_f64_avx2_fma(std::span<const float> a, std::span<const float> b);

// True when the processor (and the operating system) support AVX2 and FMA.
// Computed on first use and cached for the life of the process.
bool avx2_fma_available();

// The raw kernel that dot_f64 dispatches to. Hot loops fetch it once and
// call through the pointer.
DotFn dot_kernel();

// The wide-operand kernel of the same version as dot_kernel().
WideDotFn wide_dot_kernel();

// Dot kernel accumulated in f32, for distances that only steer a walk over
// the graph (which nodes get looked at) and never decide a result or a link
// on their own. Its result may differ from dot_f64's in the low bits of f32;
// see f32_distance_slack for how far.
using F32DotFn = float (*)(const float* a, const float* b, size_t n);

// Portable f32 dot product: eight interleaved partial sums, then a tail.
float dot_f32_portable(const float* a, const float* b, size_t n);

// AVX2 + FMA f32 dot product. Must only be called when avx2_fma_available().
float dot_f32_avx2_fma(const float* a, const float* b, size_t n);

// AVX-512 f32 dot product. Must only be called when avx512_available().
float dot_f32_avx512(const float* a, const float* b, size_t n);

// True when the processor (and the operating system) support AVX-512F.
bool avx512_available();

// The f32 kernel for this processor: the AVX-512 one, else the AVX2 one,
// else the portable one.
F32DotFn f32_dot_kernel();

// Steering with f32 distances. A cosine distance computed from an F32DotFn
// lies within f32_distance_slack(n) of the one computed from dot_f64 (the
// exact distance) over the same two vectors of n components, when both
// norms pass f32_safe_norm. Within that range no product or partial sum can
// overflow f32 and underflow is negligible, so the classic bound on any
// order of summation, gamma_n = n u / (1 - n u) with u = 2^-24, times
// sum |a_i b_i| <= |a| |b| (Cauchy-Schwarz), holds; the slack adds a margin
// for the f64 arithmetic and norms. A comparison of an f32 distance with a
// value farther from it than the slack therefore has the outcome the exact
// distance would give. Infinite (never trust the f32 distance) when n is so
// large that the bound fails.
// Inline: a search asks it for every node it measures.
inline bool f32_safe_norm(double norm) { return norm >= 0x1p-30 && norm <= 0x1p30; }
double f32_distance_slack(size_t n);

// Dot product of two int8 arrays, exact in int32 for n up to 2^17.
using I8DotFn = int32_t (*)(const int8_t* a, const int8_t* b, size_t n);
int32_t dot_i8_portable(const int8_t* a, const int8_t* b, size_t n);
// AVX2 version. Must only be called when avx2_fma_available().
int32_t dot_i8_avx2(const int8_t* a, const int8_t* b, size_t n);
// The int8 kernel for this processor.
I8DotFn i8_dot_kernel();

// Widens v into out (resized to v's length).
void widen(std::span<const float> v, std::vector<double>& out);

// Dot product over the common prefix of a and b (a shorter array acts as if
// padded with zeros), accumulated in f64. Never fails; empty input gives 0.
double dot_f64(std::span<const float> a, std::span<const float> b);

// Euclidean norm in f64: squares of the widened components added in index
// order, then the square root. Empty input gives 0.
double norm_f64(std::span<const float> v);

// The cosine similarity of two vectors over their common prefix,
// accumulated in f64; 0 when either norm is 0. Never fails.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

// out[i] = cosine_similarity(a[i], b) for every i (out.size() == a.size()),
// the same values to the bit: each sum is accumulated in the same order,
// several pairs at once.
void cosine_similarities(std::span<const std::span<const float>> a, std::span<const float> b,
                         std::span<double> out);

// A cosine distance clamped to [0, 2], which rounding can leave; NaN stays
// NaN.
inline double clamp_distance(double d) {
  if (d < 0.0) return 0.0;
  if (d > 2.0) return 2.0;
  return d;
}

// 1 - dot / (norm_a * norm_b), clamped to [0, 2]; 1.0 when either norm is not
// greater than 0 (a NaN norm included). A NaN quotient stays NaN.
inline double cosine_distance(double dot, double norm_a, double norm_b) {
  if (!(norm_a > 0.0) || !(norm_b > 0.0)) return 1.0;
  return clamp_distance(1.0 - dot / (norm_b * norm_a));
}

}  // namespace vexlordb::kernels

#endif  // VEXLORDB_VECTOR_KERNELS_H_
