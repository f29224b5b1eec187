// The storage layout of HnswIndex and its inline accessors, shared by the
// files that implement the index (hnsw.cc, hnsw_search.cc,
// hnsw_bulk_build.cc, hnsw_saved_graph.cc). Not part of the index's
// interface: include only from those files.

#ifndef VEXLORDB_VECTOR_HNSW_LAYOUT_H_
#define VEXLORDB_VECTOR_HNSW_LAYOUT_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vector/chunk_arena.h"
#include "vector/hnsw.h"
#include "vector/kernels.h"

namespace vexlordb {

namespace hnsw_internal {

// Slots per node chunk and per vector chunk. Small chunks keep the cost of a
// copy-on-write clone low: a compaction touches a few thousand lists spread
// over the whole graph.
constexpr uint32_t kChunkBits = 4;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kChunkMask = kChunkSlots - 1;
// Rids per id chunk.
constexpr uint32_t kIdChunkBits = 6;
constexpr uint32_t kIdChunkSlots = 1u << kIdChunkBits;
// Shards of the rid map, chosen by the top bits of the rid's hash.
constexpr uint32_t kRidShardBits = 12;
constexpr uint32_t kRidShards = 1u << kRidShardBits;

constexpr uint32_t kLayer0Words = HnswIndex::kM0 + 1;  // length + members
constexpr uint32_t kUpperWords = HnswIndex::kM + 1;

struct NodeChunk {
  uint64_t owner = 0;
  // Layer-0 list of each slot: word 0 is the length.
  uint32_t links0[kChunkSlots][kLayer0Words] = {};
  uint8_t level[kChunkSlots] = {};
  uint8_t deleted[kChunkSlots] = {};
  // The layer-0 list of slot i holds exactly what select_diverse keeps of
  // it, in its order, while this equals the index's diversity epoch (see
  // HnswIndex::diverse_epoch_); 0 never does. Kept with the list, so a
  // fold that links into a copy knows which lists it may cut back without
  // sorting them again.
  uint32_t diverse_epoch[kChunkSlots] = {};
  // Lists of layers 1..level, kUpperWords words each; empty for level 0.
  std::vector<uint32_t> upper[kChunkSlots];

  // An empty chunk, or a copy of `other`, in the chunk arena (searches read
  // the lists at random; see vector/chunk_arena.h).
  static std::shared_ptr<NodeChunk> make() { return place(arena().allocate()); }
  static std::shared_ptr<NodeChunk> clone(const NodeChunk& other) {
    void* p = arena().allocate();
    try {
      return std::shared_ptr<NodeChunk>(new (p) NodeChunk(other), Free{});
    } catch (...) {
      arena().release(p);
      throw;
    }
  }

 private:
  struct Free {
    void operator()(NodeChunk* c) const {
      c->~NodeChunk();
      arena().release(c);
    }
  };
  static ChunkArena& arena() {
    static ChunkArena& a = ChunkArena::of(sizeof(NodeChunk));
    return a;
  }
  static std::shared_ptr<NodeChunk> place(void* p) {
    try {
      return std::shared_ptr<NodeChunk>(new (p) NodeChunk(), Free{});
    } catch (...) {
      arena().release(p);
      throw;
    }
  }
};

// Vectors of kChunkSlots slots with their norms, in one 64-byte aligned
// block: the components follow the header directly, so reaching a vector
// costs one pointer load from the chunk table.
struct VectorChunk {
  uint64_t owner = 0;
  size_t dim = 0;
  ChunkArena* arena = nullptr;  // where the block came from
  double norm[kChunkSlots] = {};

  float* data() { return reinterpret_cast<float*>(reinterpret_cast<char*>(this) + kHeader); }
  const float* data() const {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(this) + kHeader);
  }

  static std::shared_ptr<VectorChunk> make(size_t dim) {
    static_assert(sizeof(VectorChunk) <= kHeader);
    ChunkArena& arena = ChunkArena::of(block_bytes(dim));
    void* p = arena.allocate();
    std::memset(p, 0, block_bytes(dim));
    auto* chunk = new (p) VectorChunk();
    chunk->dim = dim;
    chunk->arena = &arena;
    try {
      return std::shared_ptr<VectorChunk>(chunk, Free{});
    } catch (...) {
      arena.release(p);
      throw;
    }
  }
  static std::shared_ptr<VectorChunk> clone(const VectorChunk& other) {
    auto chunk = make(other.dim);
    std::memcpy(chunk->norm, other.norm, sizeof other.norm);
    std::memcpy(chunk->data(), other.data(), other.dim * kChunkSlots * sizeof(float));
    return chunk;
  }

 private:
  struct Free {
    void operator()(VectorChunk* c) const {
      ChunkArena* arena = c->arena;
      c->~VectorChunk();
      arena->release(c);
    }
  };
  static constexpr size_t kHeader = 192;  // >= sizeof(VectorChunk), a multiple of 64
  static size_t block_bytes(size_t dim) {
    return (kHeader + dim * kChunkSlots * sizeof(float) + 63) & ~size_t{63};
  }
};

struct IdChunk {
  uint64_t owner = 0;
  std::string ids[kIdChunkSlots];
};

// Deliberately not noexcept: libstdc++ keeps each key's hash in its node
// only for a hash that may throw. Kept, a lookup compares hashes before
// keys and finds the end of a bucket without hashing the keys that follow
// it; without, a lookup hashed a few more rids than it compared (a tenth of
// an open that loads a saved graph of a million nodes).
struct RidHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct RidShard {
  uint64_t owner = 0;
  std::unordered_map<std::string, uint32_t, RidHash, std::equal_to<>> map;
};

// (slot, distance) with the distance held as its total-order key, so heap
// comparisons are integer comparisons.
struct Candidate {
  uint64_t key;
  uint32_t slot;
  double distance() const { return from_total_order_key(key); }
};

struct NearestFirst {  // heap comparator: the smallest key on top
  bool operator()(const Candidate& a, const Candidate& b) const { return a.key > b.key; }
};
struct FarthestFirst {  // heap comparator: the largest key on top
  bool operator()(const Candidate& a, const Candidate& b) const { return a.key < b.key; }
};
struct Ascending {
  bool operator()(const Candidate& a, const Candidate& b) const { return a.key < b.key; }
};

// Words of a neighbour list are read and written with atomic accesses: a
// parallel build reads lists while other threads rewrite them under the
// node's lock. The length is stored after the members it covers (release)
// and loaded before them (acquire). A reader racing a rewrite may see a mix
// of old and new members; every word it can see is a slot that was linked
// at some point, so the search stays sound. Readers clamp the length to the
// list's capacity. Outside a parallel build these are plain loads and
// stores.
inline uint32_t load_word(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }
inline uint32_t load_length(const uint32_t* list) {
  return __atomic_load_n(list, __ATOMIC_ACQUIRE);
}
inline void store_word(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }
inline void store_length(uint32_t* list, uint32_t v) {
  __atomic_store_n(list, v, __ATOMIC_RELEASE);
}

// Starts loading the cache line holding p into every cache level. GCC
// deletes loops whose only statements are __builtin_prefetch calls, so the
// loops below that prefetch the lines of a vector issue the instruction
// through a volatile asm statement, which is never removed.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

// Per-thread scratch of the layer search: visit marks stamped with an epoch,
// so starting a new visited set costs one increment. The marks are 16 bits
// wide (half the cache footprint of 32, which the build's random accesses
// feel); when the epoch comes round to 0 every mark is cleared.
struct SearchScratch {
  std::vector<uint16_t> marks;
  uint16_t epoch = 0;
  std::vector<Candidate> candidates;
  std::vector<Candidate> results;

  void begin(size_t slots) {
    if (marks.size() < slots) marks.resize(slots, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
    candidates.clear();
    results.clear();
  }
  // Marks the slot visited; false when it already was.
  bool visit(uint32_t slot) {
    if (marks[slot] == epoch) return false;
    marks[slot] = epoch;
    return true;
  }
  // As visit, as a number (1 when the slot was not visited yet) and without
  // a branch: whether a neighbour was visited is close to random, and a
  // mispredicted branch throws away the loads started after it.
  uint32_t visit_count(uint32_t slot) {
    const uint32_t fresh = marks[slot] != epoch ? 1 : 0;
    marks[slot] = epoch;
    return fresh;
  }
};

// Not inlined: the address of a thread_local in a shared library is the
// result of a call, and once inlined into a layer search the compiler made
// that call again for every neighbour it marked instead of keeping the
// address in a register.
__attribute__((noinline)) inline SearchScratch& scratch() {
  thread_local SearchScratch s;
  return s;
}


// Returns a chunk the holder of `tag` may write: the chunk itself when the
// holder made it, otherwise a private clone that replaces it in `ptr`.
template <typename Chunk>
Chunk& writable(std::shared_ptr<Chunk>& ptr, uint64_t tag) {
  if (!ptr) {
    ptr = std::make_shared<Chunk>();
    ptr->owner = tag;
  } else if (ptr->owner != tag) {
    ptr = std::make_shared<Chunk>(*ptr);
    ptr->owner = tag;
  }
  return *ptr;
}

// Clones of node chunks made while several threads link nodes into a graph
// (a bulk build onto a compaction's copy, which shares its chunks with the
// index it was copied from; that index must stay as it is). A chunk is
// cloned when the build first writes to it, so a build pays for what it
// touches rather than for the whole graph. Threads may ask for the same
// chunk at once: the clone is made once, under the chunk's lock, from the
// shared chunk (which nobody writes), and published whole (see NodeRef).
// The replaced chunks are kept until this object goes, since other threads
// may still be reading them; what they read there is a list as it stood
// before the build wrote to it, which a walk may follow as it follows a
// list being rewritten (see load_word).
class NodeChunkClones {
 public:
  // The chunk of `ref` (chunk number `chunk`), writable by the index of
  // `tag`.
  NodeChunk& own(NodeRef& ref, uint32_t chunk, uint64_t tag) {
    NodeChunk* c = ref.get();
    if (c->owner == tag) return *c;
    std::lock_guard<std::mutex> guard(locks_[chunk % kStripes]);
    c = ref.get();
    if (c->owner == tag) return *c;
    std::shared_ptr<NodeChunk> clone = NodeChunk::clone(*c);
    clone->owner = tag;
    std::shared_ptr<NodeChunk> shared = ref.reset(std::move(clone));
    {
      std::lock_guard<std::mutex> keep(replaced_mu_);
      replaced_.push_back(std::move(shared));
    }
    return *ref.get();
  }
  // Chunks cloned so far.
  size_t count() const {
    std::lock_guard<std::mutex> keep(replaced_mu_);
    return replaced_.size();
  }

 private:
  // Clones are rare next to list writes: at most one per chunk and build.
  static constexpr size_t kStripes = 256;
  std::mutex locks_[kStripes];
  mutable std::mutex replaced_mu_;
  std::vector<std::shared_ptr<NodeChunk>> replaced_;  // guarded by replaced_mu_
};

// The same for a node chunk, in the chunk arena. Single-threaded: the chunk
// replaced is let go at once (a parallel build clones through
// NodeChunkClones).
inline NodeChunk& writable(NodeRef& ref, uint64_t tag) {
  const NodeChunk* chunk = ref.get();
  if (chunk == nullptr || chunk->owner != tag) {
    std::shared_ptr<NodeChunk> own = chunk == nullptr ? NodeChunk::make() : NodeChunk::clone(*chunk);
    own->owner = tag;
    ref.reset(std::move(own));
  }
  return *ref.get();
}

}  // namespace hnsw_internal

// ---------------------------------------------------------------------------
// Storage access

using hnsw_internal::kChunkBits;
using hnsw_internal::kChunkMask;

inline const uint32_t* HnswIndex::links(uint32_t slot, uint32_t layer) const {
  const hnsw_internal::NodeChunk& c = *nodes_[slot >> kChunkBits].get();
  const uint32_t i = slot & kChunkMask;
  if (layer == 0) return c.links0[i];
  if (layer > c.level[i]) return nullptr;
  return c.upper[i].data() + size_t{layer - 1} * hnsw_internal::kUpperWords;
}

inline const float* HnswIndex::vector_ptr(uint32_t slot) const {
  return vectors_[slot >> kChunkBits]->data() + size_t{slot & kChunkMask} * dim_;
}

inline double HnswIndex::norm_at(uint32_t slot) const {
  return vectors_[slot >> kChunkBits]->norm[slot & kChunkMask];
}

inline bool HnswIndex::deleted_at(uint32_t slot) const {
  return nodes_[slot >> kChunkBits].get()->deleted[slot & kChunkMask] != 0;
}

inline uint32_t HnswIndex::level_at(uint32_t slot) const {
  return nodes_[slot >> kChunkBits].get()->level[slot & kChunkMask];
}

inline double HnswIndex::distance(const double* query, double query_norm, uint32_t slot,
                           kernels::WideDotFn dot) const {
  const double node_norm = norm_at(slot);
  if (!(query_norm > 0.0) || !(node_norm > 0.0)) return 1.0;
  return kernels::cosine_distance(dot(query, vector_ptr(slot), dim_), query_norm, node_norm);
}

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_HNSW_LAYOUT_H_
