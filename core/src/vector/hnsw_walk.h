// What linking a node and searching the graph share: the state of a bulk
// build, the distance functions and the layer walk (greedy descent and
// ef-bounded layer search). Internal to the files that implement HnswIndex.

#ifndef VEXLORDB_VECTOR_HNSW_WALK_H_
#define VEXLORDB_VECTOR_HNSW_WALK_H_

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "vector/hnsw_layout.h"

namespace vexlordb {

namespace hnsw_internal {

// 1 / norm for a norm that passes f32_safe_norm, else NaN: steering
// distances multiply the f32 dot product by two of these, so a NaN marks
// the distances that must be exact. The rounding of the inverse and of the
// product lies far below the slack's margin for f64 arithmetic.
inline double steering_inverse(double norm) {
  return kernels::f32_safe_norm(norm) ? 1.0 / norm : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace hnsw_internal

// ---------------------------------------------------------------------------
// Shared state of a bulk build

namespace hnsw_internal {

// Per-node locks of a parallel build, striped: slot s uses lock s mod the
// stripe count. A thread holds at most one of them at a time, so sharing a
// stripe can delay but never deadlock.
class LinkLocks {
 public:
  explicit LinkLocks(size_t slots) {
    size_t stripes = 1;
    while (stripes < slots && stripes < kMaxStripes) stripes <<= 1;
    mask_ = stripes - 1;
    locks_ = std::make_unique<std::mutex[]>(stripes);
  }
  std::mutex& of(uint32_t slot) { return locks_[slot & mask_]; }

 private:
  static constexpr size_t kMaxStripes = size_t{1} << 16;
  std::unique_ptr<std::mutex[]> locks_;
  size_t mask_ = 0;
};

// Vectors of at least this many components are also kept as int8 codes
// during a bulk build, and candidates are found over the codes: a code is a
// quarter of the vector's memory, and at such sizes fetching vectors is what
// bounds the build. Below it (measured at 64) finding candidates over the
// vectors themselves is as fast, and the codes would only cost memory.
constexpr size_t kCodeMinDim = 128;

// What the threads of a bulk build share besides the index:
//  - the node locks;
//  - the norm of every node in one small array, so a linking distance does
//    not load the norm from the node's vector chunk, and beside it the
//    inverse of each norm that passes f32_safe_norm (NaN for any other),
//    which steering distances multiply by;
//  - which lists above layer 0 are "diverse" (bit l of diverse[s] for layer
//    l of slot s, read and written under the node's lock): the list holds
//    exactly what select_diverse keeps of it, in its order. Vectors do not
//    change during a build, so the mark stays true until the list is
//    changed otherwise (layer 0's marks live in the node chunks, across
//    builds: NodeChunk::diverse_epoch);
//  - from kCodeMinDim components on, every vector rounded to int8 steps of
//    its largest magnitude / 127 (code_stride bytes per node, zero padded),
//    and the factor that turns a dot product of two codes into a cosine.
//    Codes only serve to find candidates: the distances that choose and cut
//    back lists are always computed on the vectors (the rounding would make
//    those choices inconsistent enough to leave nodes unreachable);
//  - the node chunks the build cloned before writing to them.
struct BulkLinking {
  // Without codes when `with_codes` is false (a few nodes linked into a
  // large graph, whose every node would need one).
  BulkLinking(size_t slots, size_t dim, bool with_codes = true)
      : locks(slots),
        norms(slots, 0.0),
        steer_inv(slots, 0.0),
        diverse(slots, 0),
        code_stride(with_codes && dim >= kCodeMinDim ? (dim + 31) & ~size_t{31} : 0),
        codes(slots * code_stride, 0),
        code_scale(code_stride > 0 ? slots : 0, 0.0f) {}
  bool has_codes() const { return code_stride > 0; }
  const int8_t* code(uint32_t slot) const { return codes.data() + size_t{slot} * code_stride; }
  // Leaves zeros and a factor of 0 for a vector without a usable norm.
  void encode(uint32_t slot, std::span<const float> v, double norm) {
    if (!has_codes()) return;
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::fabs(x));
    if (!(norm > 0.0) || !std::isfinite(norm) || !(m > 0.0f) || !std::isfinite(m)) return;
    int8_t* out = codes.data() + size_t{slot} * code_stride;
    const double step = 127.0 / m;
    for (size_t d = 0; d < v.size(); ++d) out[d] = static_cast<int8_t>(std::lround(v[d] * step));
    code_scale[slot] = static_cast<float>(m / 127.0 / norm);
  }
  bool is_diverse(uint32_t slot, uint32_t layer) const { return (diverse[slot] >> layer) & 1; }
  // Writes only a changed word: neighbouring slots share cache lines, and
  // most calls leave the mark as it is.
  void mark_diverse(uint32_t slot, uint32_t layer, bool on) {
    const uint64_t bit = uint64_t{1} << layer;
    const uint64_t word = on ? diverse[slot] | bit : diverse[slot] & ~bit;
    if (word != diverse[slot]) diverse[slot] = word;
  }

  LinkLocks locks;
  NodeChunkClones clones;
  std::vector<double> norms;
  std::vector<double> steer_inv;
  std::vector<uint64_t> diverse;
  size_t code_stride;
  std::vector<int8_t> codes;
  std::vector<float> code_scale;
};

// The lock of a node's lists while they are written; nothing outside a
// bulk build (a single-threaded mutation).
inline std::unique_lock<std::mutex> lock_links(BulkLinking* bulk, uint32_t slot) {
  if (bulk == nullptr) return {};
  return std::unique_lock<std::mutex>(bulk->locks.of(slot));
}

}  // namespace hnsw_internal

using namespace hnsw_internal;

// ---------------------------------------------------------------------------
// Distances
//
// Every distance that is returned to a caller, orders a result or decides a
// link is the exact one: the dot product accumulated in f64 (kernels::
// dot_kernel), then kernels::cosine_distance with the f64 norms. Walking the
// graph only steers which nodes are looked at, and there a cheaper distance
// may stand in: the f32 kernel's, within kernels::f32_distance_slack of the
// exact one for nodes whose norms pass kernels::f32_safe_norm (the exact
// distance for any other node). Whatever a steering walk finds is measured
// again exactly before it decides anything; a comparison of two exact
// distances may start from the f32 one and falls back to the exact one only
// when the two sides lie within the slack of each other.

// Exact distances from a search's query.
struct HnswIndex::QueryDistance {
  const HnswIndex& index;
  const double* query;  // widened
  double norm;
  kernels::WideDotFn dot;
  double operator()(uint32_t slot) const { return index.distance(query, norm, slot, dot); }
  void prefetch(uint32_t slot, size_t from_line, size_t to_line) const {
    index.prefetch_vector(slot, true, from_line, to_line);
  }
};

// Steering distances from a search's query (see above). Only made for a
// query whose norm passes f32_safe_norm.
struct HnswIndex::QuerySteering {
  const QueryDistance& exact;
  const float* query;
  kernels::F32DotFn dot;
  double norm;
  double operator()(uint32_t slot) const {
    const double node_norm = exact.index.norm_at(slot);
    if (!kernels::f32_safe_norm(node_norm)) return exact(slot);
    return kernels::cosine_distance(dot(query, exact.index.vector_ptr(slot), exact.index.dim_),
                                    norm, node_norm);
  }
  void prefetch(uint32_t slot, size_t from_line, size_t to_line) const {
    exact.prefetch(slot, from_line, to_line);
  }
};

// Distances from one node, for linking: exact ones by operator(), steering
// ones by steer(), and comparisons of exact distances by nearer_than().
// Within a bulk build the norms and their steering inverses come from its
// arrays.
struct HnswIndex::LinkDistance {
  const HnswIndex& index;
  const float* from;
  const double* norms = nullptr;      // a bulk build's, or null
  const double* steer_inv = nullptr;  // a bulk build's, or null
  double norm;
  double from_inv;  // steering_inverse(norm), NaN when f32 distances are not trusted
  kernels::DotFn dot;
  kernels::F32DotFn dot32;

  LinkDistance(const HnswIndex& i, uint32_t from_slot, const BulkLinking* bulk)
      : index(i),
        from(i.vector_ptr(from_slot)),
        norms(bulk != nullptr ? bulk->norms.data() : nullptr),
        steer_inv(bulk != nullptr ? bulk->steer_inv.data() : nullptr),
        norm(bulk != nullptr ? bulk->norms[from_slot] : i.norm_at(from_slot)),
        from_inv(std::isinf(i.steer_slack_) ? std::numeric_limits<double>::quiet_NaN()
                                            : steering_inverse(norm)),
        dot(kernels::dot_kernel()),
        dot32(kernels::f32_dot_kernel()) {}

  double norm_of(uint32_t slot) const {
    return norms != nullptr ? norms[slot] : index.norm_at(slot);
  }
  double operator()(uint32_t slot) const {
    return kernels::cosine_distance(dot(from, index.vector_ptr(slot), index.dim_), norm,
                                    norm_of(slot));
  }
  // The f32 distance to `slot` (within steer_slack_ of the exact one), or
  // NaN when either norm fails f32_safe_norm.
  double approximate(uint32_t slot) const {
    const double inv = steer_inv != nullptr ? steer_inv[slot] : steering_inverse(index.norm_at(slot));
    return kernels::clamp_distance(
        1.0 - static_cast<double>(dot32(from, index.vector_ptr(slot), index.dim_)) *
                  (from_inv * inv));
  }
  double steer(uint32_t slot) const {
    const double d = approximate(slot);
    return std::isnan(d) ? (*this)(slot) : d;
  }
  // Whether the exact distance to `slot` is below `key` (a total-order
  // key of an exact distance), as total_order_key((*this)(slot)) < key.
  bool nearer_than(uint32_t slot, uint64_t key) const {
    const double d = approximate(slot);
    if (!std::isnan(d)) {
      // The exact distance is then a number, and never -0 (cosine_distance
      // yields +0); a NaN bound fails both tests.
      const double bound = from_total_order_key(key);
      if (d + index.steer_slack_ < bound) return true;
      if (d - index.steer_slack_ >= bound) return false;
    }
    return total_order_key((*this)(slot)) < key;
  }
  void prefetch(uint32_t slot, size_t from_line, size_t to_line) const {
    index.prefetch_vector(slot, norms == nullptr, from_line, to_line);
  }
};

// The steering side of a LinkDistance, for walks.
struct HnswIndex::LinkSteering {
  const LinkDistance& link;
  double norm;
  double operator()(uint32_t slot) const { return link.steer(slot); }
  void prefetch(uint32_t slot, size_t from_line, size_t to_line) const {
    link.prefetch(slot, from_line, to_line);
  }
};

// Steering distances from one node over the int8 codes of a bulk build;
// what they find is measured again by a LinkDistance.
struct HnswIndex::CodeDistance {
  const BulkLinking& bulk;
  const int8_t* query;
  double query_scale;
  double norm;  // 1, or 0 without a usable norm
  kernels::I8DotFn dot;

  CodeDistance(const BulkLinking& b, uint32_t from)
      : bulk(b),
        query(b.code(from)),
        query_scale(b.code_scale[from]),
        norm(b.code_scale[from] > 0.0f ? 1.0 : 0.0),
        dot(kernels::i8_dot_kernel()) {}
  double operator()(uint32_t slot) const {
    return kernels::clamp_distance(
        1.0 - static_cast<double>(dot(query, bulk.code(slot), bulk.code_stride)) *
                  (query_scale * static_cast<double>(bulk.code_scale[slot])));
  }
  void prefetch(uint32_t slot, size_t from_line, size_t to_line) const {
    const char* c = reinterpret_cast<const char*>(bulk.code(slot));
    const size_t bytes = std::min(bulk.code_stride, to_line * 64);
    for (size_t off = from_line * 64; off < bytes; off += 64) prefetch_line(c + off);
  }
};

// ---------------------------------------------------------------------------
// Search

template <typename Distance>
Candidate HnswIndex::greedy_closest(uint32_t start, const Distance& dist, uint32_t layer) const {
  Candidate best{total_order_key(dist(start)), start};
  if (!(dist.norm > 0.0)) return best;  // every distance is 1: no move
  for (;;) {
    const uint32_t* list = links(best.slot, layer);
    if (list == nullptr) break;
    const uint32_t length = std::min(load_length(list), layer == 0 ? kM0 : kM);
    bool moved = false;
    for (uint32_t i = 1; i <= length; ++i) {
      const uint32_t n = load_word(list + i);
      // A neighbour without this layer is a link left from a reused slot's
      // former node; stepping onto it would end the descent there.
      if (n >= slot_count_ || deleted_at(n) || level_at(n) < layer) continue;
      const uint64_t key = total_order_key(dist(n));
      if (key < best.key) {
        best = {key, n};
        moved = true;
      }
    }
    if (!moved) break;
  }
  return best;
}

// Starts loading what the distance to `slot` will read: lines [from_line,
// to_line) of its vector, and its norm when asked.
inline void HnswIndex::prefetch_vector(uint32_t slot, bool with_norm, size_t from_line,
                                       size_t to_line) const {
  const VectorChunk& chunk = *vectors_[slot >> kChunkBits];
  if (with_norm) __builtin_prefetch(&chunk.norm[slot & kChunkMask]);
  const char* v = reinterpret_cast<const char*>(chunk.data() + size_t{slot & kChunkMask} * dim_);
  const size_t bytes = std::min(dim_ * sizeof(float), to_line * 64);
  for (size_t off = from_line * 64; off < bytes; off += 64) prefetch_line(v + off);
}

// Vectors up to this size (64 components) are loaded whole up front in a
// layer search (measured: faster for the bulk build at 64 components).
constexpr size_t kWholeVectorBytes = 256;

template <typename Distance>
void HnswIndex::search_layer(std::span<const uint32_t> entries, const Distance& dist,
                             uint32_t ef, uint32_t layer, std::optional<uint32_t> excluded,
                             std::vector<Candidate>& out) const {
  SearchScratch& s = scratch();
  s.begin(slot_count_);
  auto& candidates = s.candidates;
  auto& results = s.results;
  const uint32_t no_slot = std::numeric_limits<uint32_t>::max();
  const uint32_t skip = excluded.value_or(no_slot);
  const uint64_t empty_key = total_order_key(std::numeric_limits<double>::max());
  const bool no_deletions = live_count_ == slot_count_;
  const uint32_t limit = layer == 0 ? kM0 : kM;
  // Lines of a neighbour's vector loaded before any distance is computed.
  const size_t head_lines = dim_ * sizeof(float) <= kWholeVectorBytes ? SIZE_MAX : 1;

  for (uint32_t e : entries) {
    if (e >= slot_count_ || !s.visit(e)) continue;
    const Candidate c{total_order_key(dist(e)), e};
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), NearestFirst{});
    if (e != skip && !deleted_at(e)) {
      results.push_back(c);
      std::push_heap(results.begin(), results.end(), FarthestFirst{});
    }
  }

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearestFirst{});
    const Candidate c = candidates.back();
    candidates.pop_back();
    const uint64_t farthest = results.empty() ? empty_key : results.front().key;
    if (c.key > farthest && results.size() >= ef) break;

    const uint32_t* list = links(c.slot, layer);
    if (list == nullptr) continue;
    // The nearest remaining candidate is likely expanded next: start
    // loading its list while this one is worked through.
    if (!candidates.empty()) {
      const uint32_t* next = links(candidates.front().slot, layer);
      if (next != nullptr) {
        __builtin_prefetch(next);
        __builtin_prefetch(next + 16);
        __builtin_prefetch(next + 32);
      }
    }
    // First mark the unvisited neighbours and start loading the first
    // lines of each (with the norm), so those fetches overlap; then compute
    // the distances, loading the rest of the next neighbour's lines while
    // computing one. Short vectors are asked for whole at once; for long
    // ones that stalled on the processor's few outstanding-miss slots.
    // The marks are read for the whole list before any vector is asked
    // for, so that their loads overlap too.
    uint32_t fresh[kM0];
    uint32_t n_fresh = 0;
    const uint32_t length = std::min(load_length(list), limit);
    for (uint32_t i = 1; i <= length; ++i) {
      const uint32_t n = load_word(list + i);
      // Above layer 0, skip links to nodes without this layer (left from a
      // reused slot's former node): they lead nowhere on this layer.
      if (n >= slot_count_ || (layer > 0 && level_at(n) < layer)) continue;
      fresh[n_fresh] = n;
      n_fresh += s.visit_count(n);
    }
    for (uint32_t i = 0; i < n_fresh; ++i) dist.prefetch(fresh[i], 0, head_lines);
    for (uint32_t i = 0; i < n_fresh; ++i) {
      const uint32_t n = fresh[i];
      if (i + 1 < n_fresh && head_lines < SIZE_MAX) {
        dist.prefetch(fresh[i + 1], head_lines, SIZE_MAX);
      }
      const uint64_t key = total_order_key(dist(n));
      const uint64_t f = results.empty() ? empty_key : results.front().key;
      if (key < f || results.size() < ef) {
        candidates.push_back({key, n});
        std::push_heap(candidates.begin(), candidates.end(), NearestFirst{});
        if (n != skip && (no_deletions || !deleted_at(n))) {
          results.push_back({key, n});
          std::push_heap(results.begin(), results.end(), FarthestFirst{});
          if (results.size() > ef) {
            std::pop_heap(results.begin(), results.end(), FarthestFirst{});
            results.pop_back();
          }
        }
      }
    }
  }

  out.assign(results.begin(), results.end());
  std::stable_sort(out.begin(), out.end(), Ascending{});
}

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_HNSW_WALK_H_
