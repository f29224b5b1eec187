#include "vector/hnsw.h"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/strings.h"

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
  // Lists of layers 1..level, kUpperWords words each; empty for level 0.
  std::vector<uint32_t> upper[kChunkSlots];
};

// Vectors of kChunkSlots slots with their norms, in one 64-byte aligned
// block: the components follow the header directly, so reaching a vector
// costs one pointer load from the chunk table.
struct VectorChunk {
  uint64_t owner = 0;
  size_t dim = 0;
  double norm[kChunkSlots] = {};

  float* data() { return reinterpret_cast<float*>(reinterpret_cast<char*>(this) + kHeader); }
  const float* data() const {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(this) + kHeader);
  }

  static std::shared_ptr<VectorChunk> make(size_t dim) {
    static_assert(sizeof(VectorChunk) <= kHeader);
    void* p = std::aligned_alloc(64, block_bytes(dim));
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, block_bytes(dim));
    auto* chunk = new (p) VectorChunk();
    chunk->dim = dim;
    return std::shared_ptr<VectorChunk>(chunk, Free{});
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
      c->~VectorChunk();
      std::free(c);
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

struct RidHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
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
};

SearchScratch& scratch() {
  thread_local SearchScratch s;
  return s;
}

uint64_t next_tag() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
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

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// 32 bytes from the operating system, read as four little-endian words. When
// the random source fails, the seed is derived from the clock, the thread and
// a process-wide counter instead: levels then stay well distributed, only
// their unpredictability is weaker.
HnswIndex::Seed os_seed() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  HnswIndex::Seed seed{};
  if (got == sizeof bytes) {
    for (size_t w = 0; w < 4; ++w) {
      uint64_t v = 0;
      for (size_t b = 0; b < 8; ++b) v |= static_cast<uint64_t>(bytes[w * 8 + b]) << (8 * b);
      seed[w] = v;
    }
    return seed;
  }
  static std::atomic<uint64_t> fallback_counter{0};
  uint64_t x = static_cast<uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (std::hash<std::thread::id>{}(std::this_thread::get_id()) << 1) ^
               (fallback_counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
  for (auto& w : seed) w = splitmix64(x);
  return seed;
}

HnswIndex::Seed usable_seed(const HnswIndex::Seed& seed) {
  if (seed[0] | seed[1] | seed[2] | seed[3]) return seed;
  uint64_t x = 0;
  HnswIndex::Seed fixed{};
  for (auto& w : fixed) w = splitmix64(x);
  return fixed;
}

uint64_t xoshiro256pp(HnswIndex::Seed& s) {
  const uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  return result;
}

// 1 / norm for a norm that passes f32_safe_norm, else NaN: steering
// distances multiply the f32 dot product by two of these, so a NaN marks
// the distances that must be exact. The rounding of the inverse and of the
// product lies far below the slack's margin for f64 arithmetic.
inline double steering_inverse(double norm) {
  return kernels::f32_safe_norm(norm) ? 1.0 / norm : std::numeric_limits<double>::quiet_NaN();
}

size_t saturating_double(size_t k) {
  return k > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max()
                                                    : 2 * k;
}

}  // namespace hnsw_internal

using namespace hnsw_internal;

// ---------------------------------------------------------------------------
// Construction and copies

HnswIndex::HnswIndex(size_t dim) : HnswIndex(dim, os_seed()) {}

HnswIndex::HnswIndex(size_t dim, const Seed& seed)
    : dim_(dim),
      steer_slack_(kernels::f32_distance_slack(dim)),
      rng_(usable_seed(seed)),
      rid_shards_(kRidShards),
      tag_(next_tag()) {}

HnswIndex::HnswIndex(const HnswIndex& other)
    : dim_(other.dim_),
      steer_slack_(other.steer_slack_),
      ef_construction_(other.ef_construction_),
      ef_search_(other.ef_search_),
      entry_point_(other.entry_point_),
      max_level_(other.max_level_),
      live_count_(other.live_count_),
      slot_count_(other.slot_count_),
      rng_(other.rng_),
      free_slots_(other.free_slots_),
      nodes_(other.nodes_),
      vectors_(other.vectors_),
      ids_(other.ids_),
      rid_shards_(other.rid_shards_),
      tag_(next_tag()) {
  other.tag_.store(next_tag(), std::memory_order_relaxed);
}

HnswIndex& HnswIndex::operator=(const HnswIndex& other) {
  if (this != &other) {
    HnswIndex copy(other);
    *this = std::move(copy);
  }
  return *this;
}

HnswIndex::HnswIndex(HnswIndex&& other) noexcept
    : dim_(other.dim_),
      steer_slack_(other.steer_slack_),
      ef_construction_(other.ef_construction_),
      ef_search_(other.ef_search_),
      entry_point_(other.entry_point_),
      max_level_(other.max_level_),
      live_count_(other.live_count_),
      slot_count_(other.slot_count_),
      rng_(other.rng_),
      free_slots_(std::move(other.free_slots_)),
      nodes_(std::move(other.nodes_)),
      vectors_(std::move(other.vectors_)),
      ids_(std::move(other.ids_)),
      rid_shards_(std::move(other.rid_shards_)),
      tag_(other.tag_.load(std::memory_order_relaxed)) {
  // The moved-from index is left empty and owns nothing.
  other.entry_point_.reset();
  other.max_level_ = 0;
  other.live_count_ = 0;
  other.slot_count_ = 0;
  other.free_slots_.clear();
  other.nodes_.clear();
  other.vectors_.clear();
  other.ids_.clear();
  other.rid_shards_.assign(kRidShards, nullptr);
  other.tag_.store(next_tag(), std::memory_order_relaxed);
}

HnswIndex& HnswIndex::operator=(HnswIndex&& other) noexcept {
  if (this != &other) {
    this->~HnswIndex();
    new (this) HnswIndex(std::move(other));
  }
  return *this;
}

HnswIndex::~HnswIndex() = default;

// ---------------------------------------------------------------------------
// Storage access

inline const uint32_t* HnswIndex::links(uint32_t slot, uint32_t layer) const {
  const NodeChunk& c = *nodes_[slot >> kChunkBits];
  const uint32_t i = slot & kChunkMask;
  if (layer == 0) return c.links0[i];
  if (layer > c.level[i]) return nullptr;
  return c.upper[i].data() + size_t{layer - 1} * kUpperWords;
}

inline NodeChunk& HnswIndex::mutable_node_chunk(uint32_t slot) {
  return writable(nodes_[slot >> kChunkBits], tag_.load(std::memory_order_relaxed));
}

inline uint32_t* HnswIndex::mutable_links(uint32_t slot, uint32_t layer) {
  NodeChunk& c = mutable_node_chunk(slot);
  const uint32_t i = slot & kChunkMask;
  if (layer == 0) return c.links0[i];
  return c.upper[i].data() + size_t{layer - 1} * kUpperWords;
}

inline const float* HnswIndex::vector_ptr(uint32_t slot) const {
  return vectors_[slot >> kChunkBits]->data() + size_t{slot & kChunkMask} * dim_;
}

inline double HnswIndex::norm_at(uint32_t slot) const {
  return vectors_[slot >> kChunkBits]->norm[slot & kChunkMask];
}

inline bool HnswIndex::deleted_at(uint32_t slot) const {
  return nodes_[slot >> kChunkBits]->deleted[slot & kChunkMask] != 0;
}

inline uint32_t HnswIndex::level_at(uint32_t slot) const {
  return nodes_[slot >> kChunkBits]->level[slot & kChunkMask];
}

bool HnswIndex::is_deleted(uint32_t slot) const { return deleted_at(slot); }

uint32_t HnswIndex::level_of(uint32_t slot) const { return level_at(slot); }

const std::string& HnswIndex::rid_at(uint32_t slot) const {
  return ids_[slot >> kIdChunkBits]->ids[slot & (kIdChunkSlots - 1)];
}

std::span<const float> HnswIndex::vector_at(uint32_t slot) const {
  return {vector_ptr(slot), dim_};
}

std::vector<uint32_t> HnswIndex::neighbours(uint32_t slot, uint32_t layer) const {
  const uint32_t* l = links(slot, layer);
  if (l == nullptr) return {};
  return std::vector<uint32_t>(l + 1, l + 1 + l[0]);
}

inline double HnswIndex::distance(const double* query, double query_norm, uint32_t slot,
                           kernels::WideDotFn dot) const {
  const double node_norm = norm_at(slot);
  if (!(query_norm > 0.0) || !(node_norm > 0.0)) return 1.0;
  return kernels::cosine_distance(dot(query, vector_ptr(slot), dim_), query_norm, node_norm);
}

std::optional<uint32_t> HnswIndex::slot_of(std::string_view rid) const {
  const auto& shard = rid_shards_[RidHash{}(rid) >> (64 - kRidShardBits)];
  if (!shard) return std::nullopt;
  auto it = shard->map.find(rid);
  if (it == shard->map.end()) return std::nullopt;
  return it->second;
}

void HnswIndex::map_rid(std::string_view rid, uint32_t slot) {
  auto& shard = writable(rid_shards_[RidHash{}(rid) >> (64 - kRidShardBits)],
                         tag_.load(std::memory_order_relaxed));
  auto it = shard.map.find(rid);
  if (it != shard.map.end()) {
    it->second = slot;
  } else {
    shard.map.emplace(std::string(rid), slot);
  }
}

void HnswIndex::unmap_rid(std::string_view rid) {
  auto& ptr = rid_shards_[RidHash{}(rid) >> (64 - kRidShardBits)];
  if (!ptr) return;
  auto& shard = writable(ptr, tag_.load(std::memory_order_relaxed));
  auto it = shard.map.find(rid);
  if (it != shard.map.end()) shard.map.erase(it);
}

void HnswIndex::set_rid(uint32_t slot, std::string_view rid) {
  IdChunk& c = writable(ids_[slot >> kIdChunkBits], tag_.load(std::memory_order_relaxed));
  c.ids[slot & (kIdChunkSlots - 1)].assign(rid);
}

void HnswIndex::write_vector(uint32_t slot, std::span<const float> vector, double norm) {
  auto& ptr = vectors_[slot >> kChunkBits];
  const uint64_t tag = tag_.load(std::memory_order_relaxed);
  if (ptr->owner != tag) {
    ptr = VectorChunk::clone(*ptr);
    ptr->owner = tag;
  }
  std::memcpy(ptr->data() + size_t{slot & kChunkMask} * dim_, vector.data(),
              dim_ * sizeof(float));
  ptr->norm[slot & kChunkMask] = norm;
}

uint32_t HnswIndex::append_slot() {
  const uint32_t slot = slot_count_;
  const uint64_t tag = tag_.load(std::memory_order_relaxed);
  if ((slot & kChunkMask) == 0) {
    auto node = std::make_shared<NodeChunk>();
    node->owner = tag;
    nodes_.push_back(std::move(node));
    auto vec = VectorChunk::make(dim_);
    vec->owner = tag;
    vectors_.push_back(std::move(vec));
  }
  if ((slot & (kIdChunkSlots - 1)) == 0) {
    auto ids = std::make_shared<IdChunk>();
    ids->owner = tag;
    ids_.push_back(std::move(ids));
  }
  ++slot_count_;
  return slot;
}

void HnswIndex::init_node(uint32_t slot, uint32_t level) {
  NodeChunk& c = mutable_node_chunk(slot);
  const uint32_t i = slot & kChunkMask;
  c.links0[i][0] = 0;
  c.level[i] = static_cast<uint8_t>(level);
  c.deleted[i] = 0;
  c.upper[i].assign(size_t{level} * kUpperWords, 0);
}

// The entry point's slot is never handed to a new rid: a node placed there
// would start with empty lists while every descent starts from it, cutting
// the graph off until a rebuild. A deleted entry point keeps its links and
// still routes descents.
std::optional<uint32_t> HnswIndex::take_free_slot() {
  for (size_t i = free_slots_.size(); i-- > 0;) {
    if (entry_point_ && free_slots_[i] == *entry_point_) continue;
    const uint32_t slot = free_slots_[i];
    free_slots_.erase(free_slots_.begin() + static_cast<ptrdiff_t>(i));
    return slot;
  }
  return std::nullopt;
}

uint32_t HnswIndex::draw_level() {
  const uint64_t x = xoshiro256pp(rng_);
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  const double level = std::floor(-std::log(u) * kLevelMult);
  // Saturating conversion: negative or NaN gives 0, anything large the cap.
  if (!(level > 0.0)) return 0;
  if (level >= static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<uint32_t>(level);
}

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
//  - which lists are "diverse" (bit l of diverse[s] for layer l of slot s,
//    read and written under the node's lock): the list holds exactly what
//    select_diverse keeps of it, in its order. Vectors do not change during
//    a build, so the mark stays true until the list is changed otherwise;
//  - from kCodeMinDim components on, every vector rounded to int8 steps of
//    its largest magnitude / 127 (code_stride bytes per node, zero padded),
//    and the factor that turns a dot product of two codes into a cosine.
//    Codes only serve to find candidates: the distances that choose and cut
//    back lists are always computed on the vectors (the rounding would make
//    those choices inconsistent enough to leave nodes unreachable).
struct BulkLinking {
  // Without codes when `with_codes` is false (linking a few nodes into a
  // large graph, whose every node would need a code).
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
  std::vector<double> norms;
  std::vector<double> steer_inv;
  std::vector<uint64_t> diverse;
  size_t code_stride;
  std::vector<int8_t> codes;
  std::vector<float> code_scale;
};

// The lock of a node's lists while they are written; nothing outside a
// bulk build (a single-threaded mutation).
std::unique_lock<std::mutex> lock_links(BulkLinking* bulk, uint32_t slot) {
  if (bulk == nullptr) return {};
  return std::unique_lock<std::mutex>(bulk->locks.of(slot));
}

}  // namespace hnsw_internal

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
// Mutation

void HnswIndex::check_dim(std::span<const float> vector, std::string_view what) const {
  if (vector.size() != dim_) {
    throw VexlorDbError::InvalidInput(
        str_cat(what, " dimension mismatch: expected ", dim_, ", got ", vector.size()));
  }
}

void HnswIndex::place_node(uint32_t slot, uint32_t level, std::string_view rid,
                           std::span<const float> vector, double norm) {
  init_node(slot, level);
  write_vector(slot, vector, norm);
  set_rid(slot, rid);
  map_rid(rid, slot);
  ++live_count_;
}

void HnswIndex::insert(std::string_view rid, std::span<const float> vector) {
  check_dim(vector, "embedding");
  const double norm = kernels::norm_f64(vector);

  if (auto found = slot_of(rid)) {
    const uint32_t slot = *found;
    write_vector(slot, vector, norm);
    if (!deleted_at(slot)) return;  // in-place update: links stay
    // Revival: same slot and level, relinked with the new vector.
    mutable_node_chunk(slot).deleted[slot & kChunkMask] = 0;
    ++live_count_;
    for (size_t i = free_slots_.size(); i-- > 0;) {
      if (free_slots_[i] == slot) {
        free_slots_.erase(free_slots_.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    connect_node(slot, level_at(slot), nullptr);
    return;
  }

  const uint32_t level = draw_level();
  uint32_t slot;
  if (auto reused = take_free_slot()) {
    slot = *reused;
    unmap_rid(rid_at(slot));
    detach_slot(slot);
  } else {
    slot = append_slot();
  }
  place_node(slot, level, rid, vector, norm);
  link_new_node(slot, level, nullptr);
}

// Links a node that is not yet in the graph; it becomes the entry point when
// there is none or when its level is strictly above max_level.
void HnswIndex::link_new_node(uint32_t slot, uint32_t level, BulkLinking* bulk) {
  if (entry_point_) {
    connect_node(slot, level, bulk);
    if (level > max_level_) {
      entry_point_ = slot;
      max_level_ = level;
    }
  } else {
    entry_point_ = slot;
    max_level_ = level;
  }
}

bool HnswIndex::remove(std::string_view rid) {
  auto found = slot_of(rid);
  if (!found) return false;
  const uint32_t slot = *found;
  if (deleted_at(slot)) return false;
  mutable_node_chunk(slot).deleted[slot & kChunkMask] = 1;
  --live_count_;
  free_slots_.push_back(slot);
  return true;
}

// The node's own lists are set on every layer first, top down, and only
// then do its neighbours get their links back to it. Adding a layer's back
// links only changes lists of that layer, which the searches of the lower
// layers never read, so one by one this is the same as linking each layer
// completely before the next. Within a bulk build (`bulk` given) other
// threads link other nodes at the same time: the order then guarantees that
// a node can only be reached once all its lists are in place (a search
// entering a lower layer through a node that has no list there yet would
// end at that node). Every list is written under its node's lock, and lists
// are read word by word as they stand (see load_word).
void HnswIndex::connect_node(uint32_t slot, uint32_t level, BulkLinking* bulk) {
  const LinkDistance dist(*this, slot, bulk);
  if (bulk != nullptr && bulk->has_codes()) {
    connect_node_with(slot, level, dist, CodeDistance(*bulk, slot), bulk);
  } else {
    connect_node_with(slot, level, dist, LinkSteering{dist, dist.norm}, bulk);
  }
}

// `search` steers the walks; what they find is measured again by `dist`.
template <typename SearchDistance>
void HnswIndex::connect_node_with(uint32_t slot, uint32_t level, const LinkDistance& dist,
                                  const SearchDistance& search, BulkLinking* bulk) {
  if (!entry_point_) return;

  uint32_t h = *entry_point_;
  for (uint32_t layer = max_level_; layer > level; --layer) {
    h = greedy_closest(h, search, layer).slot;
  }

  const uint32_t top = std::min(level, max_level_);
  thread_local std::vector<uint32_t> entries;
  thread_local std::vector<std::vector<uint32_t>> selected;
  thread_local std::vector<Candidate> found;
  if (selected.size() < top + 1) selected.resize(top + 1);
  entries.assign(1, h);
  for (uint32_t l = top + 1; l-- > 0;) {
    const uint32_t limit = l == 0 ? kM0 : kM;
    search_layer(entries, search, ef_construction_, l, slot, found);
    for (Candidate& c : found) c.key = total_order_key(dist(c.slot));
    std::stable_sort(found.begin(), found.end(), Ascending{});
    select_diverse(found, limit, selected[l], bulk);
    set_own_links(slot, l, selected[l], bulk);
    if (!selected[l].empty()) entries = selected[l];
  }
  for (uint32_t l = 0; l <= top; ++l) {
    const uint32_t limit = l == 0 ? kM0 : kM;
    for (uint32_t n : selected[l]) {
      if (level_at(n) >= l) add_link(n, slot, l, limit, bulk);
    }
  }
}

// Sets the layer's list of `slot` to `selected`, replacing what it held. In
// a bulk build no other thread links to the node before this (see
// connect_node); the list is still written under the node's lock, like
// every list.
void HnswIndex::set_own_links(uint32_t slot, uint32_t layer, std::span<const uint32_t> selected,
                              BulkLinking* bulk) {
  std::unique_lock<std::mutex> guard = lock_links(bulk, slot);
  uint32_t* own = mutable_links(slot, layer);
  for (size_t i = 0; i < selected.size(); ++i) store_word(own + 1 + i, selected[i]);
  store_length(own, static_cast<uint32_t>(selected.size()));
  // select_diverse keeps all of its own choice.
  if (bulk != nullptr) bulk->mark_diverse(slot, layer, true);
}

// Before a deleted node's slot goes to a new rid: every neighbour that links
// to the slot gets, in place of that link, the neighbour of the old node
// nearest to it that it does not link to yet (or loses the link when there
// is none). Without this, the links that led to the old node would lead to
// an unrelated one, and reusing many slots would leave the graph full of
// links that point nowhere useful. Links the old node did not return stay
// as they are; on layers above 0 they may point to a node without that
// layer, which searches and descents skip.
void HnswIndex::detach_slot(uint32_t slot) {
  const uint32_t old_level = level_at(slot);
  for (uint32_t layer = 0; layer <= old_level; ++layer) {
    const std::vector<uint32_t> old_list = neighbours(slot, layer);
    for (uint32_t n : old_list) {
      if (n == slot || level_at(n) < layer) continue;
      const uint32_t* list = links(n, layer);
      const uint32_t length = list[0];
      const uint32_t* at = std::find(list + 1, list + 1 + length, slot);
      if (at == list + 1 + length) continue;
      const uint32_t position = static_cast<uint32_t>(at - list);

      const LinkDistance dist(*this, n, nullptr);
      std::optional<Candidate> best;
      for (uint32_t c : old_list) {
        if (c == n || c == slot || deleted_at(c) || level_at(c) < layer) continue;
        if (std::find(list + 1, list + 1 + length, c) != list + 1 + length) continue;
        const Candidate cand{total_order_key(dist(c)), c};
        if (!best || cand.key < best->key) best = cand;
      }
      uint32_t* w = mutable_links(n, layer);
      if (best) {
        w[position] = best->slot;
      } else {
        std::copy(w + position + 1, w + 1 + length, w + position);
        w[0] = length - 1;
      }
    }
  }
}

// Adds new_slot to the layer's list of `node`. A slot already in the list is
// not added twice (a revived or reused slot may still be linked from before).
// A list that would exceed `limit` is pruned: deleted members are dropped,
// the rest sorted by distance to `node` (ties in list order) and chosen by
// select_diverse.
void HnswIndex::add_link(uint32_t node, uint32_t new_slot, uint32_t layer, uint32_t limit,
                         BulkLinking* bulk) {
  std::unique_lock<std::mutex> guard = lock_links(bulk, node);
  uint32_t* list = mutable_links(node, layer);
  const uint32_t length = std::min(load_length(list), limit);
  for (uint32_t i = 1; i <= length; ++i) {
    if (load_word(list + i) == new_slot) return;
  }
  if (length < limit) {
    store_word(list + 1 + length, new_slot);
    store_length(list, length + 1);
    if (bulk != nullptr) bulk->mark_diverse(node, layer, false);
    return;
  }

  const LinkDistance dist(*this, node, bulk);
  if (bulk != nullptr && bulk->is_diverse(node, layer)) {
    add_to_diverse_list(list, length, dist, new_slot, bulk);
    return;
  }
  Candidate kept[kM0 + 1];
  uint32_t n_kept = 0;
  for (uint32_t i = 0; i <= length; ++i) {
    const uint32_t member = i < length ? load_word(list + 1 + i) : new_slot;
    if (deleted_at(member)) continue;
    kept[n_kept++] = {total_order_key(dist(member)), member};
  }
  std::stable_sort(kept, kept + n_kept, Ascending{});
  thread_local std::vector<uint32_t> chosen;
  select_diverse(std::span<const Candidate>(kept, n_kept), limit, chosen, bulk);

  for (size_t i = 0; i < chosen.size(); ++i) store_word(list + 1 + i, chosen[i]);
  store_length(list, static_cast<uint32_t>(chosen.size()));
  if (bulk != nullptr) bulk->mark_diverse(node, layer, true);
}

// Cuts back a full diverse list (see BulkLinking) plus new_slot to what
// select_diverse would keep of them, without testing every pair again. In
// order of distance, the members nearer than new_slot stay (as before, each
// was kept with the same members before it). new_slot is kept when no
// member before it is nearer to it than the node is. Each member after it
// already passed every member before it, so it only has to pass new_slot
// (when kept). Then the first `length` kept ones form the list, which is
// diverse again.
void HnswIndex::add_to_diverse_list(uint32_t* list, uint32_t length, const LinkDistance& dist,
                                    uint32_t new_slot, const BulkLinking* bulk) const {
  const uint64_t new_key = total_order_key(dist(new_slot));
  uint32_t members[kM0];
  for (uint32_t i = 0; i < length; ++i) members[i] = load_word(list + 1 + i);
  // Farther than every member: the list cannot take it.
  if (new_key >= total_order_key(dist(members[length - 1]))) return;

  uint32_t before = 0;
  while (before < length && total_order_key(dist(members[before])) <= new_key) ++before;
  const LinkDistance from_new(*this, new_slot, bulk);
  for (uint32_t i = 0; i < before; ++i) {
    if (from_new.nearer_than(members[i], new_key)) return;  // not kept: list unchanged
  }
  uint32_t out[kM0];
  uint32_t n_out = 0;
  for (uint32_t i = 0; i < before; ++i) out[n_out++] = members[i];
  out[n_out++] = new_slot;
  for (uint32_t i = before; i < length && n_out < length; ++i) {
    const uint32_t m = members[i];
    if (from_new.nearer_than(m, total_order_key(dist(m)))) continue;
    out[n_out++] = m;
  }
  for (uint32_t i = 0; i < n_out; ++i) store_word(list + 1 + i, out[i]);
  store_length(list, n_out);
}

// Chooses up to `limit` neighbours from candidates sorted ascending by
// distance to the node being linked, nearest first: a candidate is taken
// only when it is closer to the node than to every neighbour already taken.
// Taking plainly the nearest candidates instead lets the lists of a dense
// cluster fill with members of that cluster only, pruning away every link
// that leads out of it, until the graph falls apart into islands that a
// search cannot leave.
void HnswIndex::select_diverse(std::span<const Candidate> sorted, uint32_t limit,
                               std::vector<uint32_t>& chosen, const BulkLinking* bulk) const {
  chosen.clear();
  if (sorted.size() <= 1 || limit <= 1) {
    for (size_t i = 0; i < sorted.size() && i < limit; ++i) chosen.push_back(sorted[i].slot);
    return;
  }
  for (const Candidate& c : sorted) {
    if (chosen.size() >= limit) break;
    const LinkDistance from_c(*this, c.slot, bulk);
    bool diverse = true;
    for (uint32_t t : chosen) {
      if (from_c.nearer_than(t, c.key)) {
        diverse = false;
        break;
      }
    }
    if (diverse) chosen.push_back(c.slot);
  }
}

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
    uint32_t fresh[kM0];
    uint32_t n_fresh = 0;
    const uint32_t length = std::min(load_length(list), limit);
    for (uint32_t i = 1; i <= length; ++i) {
      const uint32_t n = load_word(list + i);
      // Above layer 0, skip links to nodes without this layer (left from a
      // reused slot's former node): they lead nowhere on this layer.
      if (n >= slot_count_ || (layer > 0 && level_at(n) < layer) || !s.visit(n)) continue;
      fresh[n_fresh++] = n;
      dist.prefetch(n, 0, head_lines);
    }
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

std::vector<VectorHit> HnswIndex::search(std::span<const float> query, size_t k) const {
  check_dim(query, "query");
  if (k == 0 || live_count_ == 0 || !entry_point_) return {};
  thread_local std::vector<double> wide;
  kernels::widen(query, wide);
  const QueryDistance exact{*this, wide.data(), kernels::norm_f64(query),
                            kernels::wide_dot_kernel()};
  const size_t wanted = std::max<size_t>(ef_search_, saturating_double(k));
  const uint32_t ef = static_cast<uint32_t>(
      std::min<size_t>(wanted, std::numeric_limits<uint32_t>::max()));
  thread_local std::vector<Candidate> found;
  if (kernels::f32_safe_norm(exact.norm) && !std::isinf(steer_slack_)) {
    walk(QuerySteering{exact, query.data(), kernels::f32_dot_kernel(), exact.norm}, ef, found);
    remeasure_nearest(found, k, steer_slack_, exact);
    return top_hits(found, k);
  }
  walk(exact, ef, found);
  return top_hits(found, k);
}

// The greedy descent to layer 0, then its search with `ef`.
template <typename Distance>
void HnswIndex::walk(const Distance& dist, uint32_t ef, std::vector<Candidate>& found) const {
  uint32_t c = *entry_point_;
  for (uint32_t layer = max_level_; layer >= 1; --layer) {
    c = greedy_closest(c, dist, layer).slot;
  }
  const uint32_t entry[1] = {c};
  search_layer(entry, dist, ef, 0, std::nullopt, found);
}

// `found` holds live nodes ascending by steering distances, each within
// `slack` of its exact one. Replaces it by those that can be among the k
// nearest by exact distance, with their exact distances, ascending (ties in
// their former order): the same k first members as measuring all of them.
// A node whose steering distance exceeds the k-th one by more than twice
// the slack lies exactly farther than each of the first k.
void HnswIndex::remeasure_nearest(std::vector<Candidate>& found, size_t k, double slack,
                                  const QueryDistance& exact) const {
  size_t keep = found.size();
  if (keep > k) {
    const double bound = found[k - 1].distance() + 2.0 * slack;
    keep = k;
    while (keep < found.size() && found[keep].distance() <= bound) ++keep;
  }
  found.resize(keep);
  for (Candidate& c : found) c.key = total_order_key(exact(c.slot));
  std::stable_sort(found.begin(), found.end(), Ascending{});
}

std::vector<VectorHit> HnswIndex::top_hits(std::span<const Candidate> found, size_t k) const {
  std::vector<VectorHit> hits;
  hits.reserve(std::min(k, found.size()));
  for (const Candidate& cand : found) {
    if (hits.size() >= k) break;
    if (deleted_at(cand.slot)) continue;
    hits.push_back({rid_at(cand.slot), cand.distance()});
  }
  return hits;
}

// ---------------------------------------------------------------------------
// Bulk build

namespace hnsw_internal {

// Nodes linked one by one before the parallel phase: while the graph is
// small, threads linking at once would mostly contend for the same few
// lists and link through a graph too sparse to route well.
constexpr size_t kSerialPrefix = 512;
// Nodes a worker takes from the shared queue at a time.
constexpr size_t kLinkBatch = 8;

// Runs task(worker) on `workers` threads, the calling thread being worker 0.
// The first exception any of them throws is rethrown here after all have
// finished; `stop` is set as soon as one has thrown, so the others can give
// up early. When a thread cannot be started, the work runs on fewer.
void run_workers(size_t workers, std::atomic<bool>& stop,
                 const std::function<void(size_t)>& task) {
  std::mutex error_mu;
  std::exception_ptr error;
  auto guarded = [&](size_t worker) {
    try {
      task(worker);
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(error_mu);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(guarded, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  guarded(0);
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace hnsw_internal

HnswIndex::Builder::Builder(size_t dim) : index_(dim) {}

HnswIndex::Builder::Builder(size_t dim, const Seed& seed) : index_(dim, seed) {}

// The node gets its slot and level exactly as a first insert would, but no
// links: finish() links every node at once.
void HnswIndex::Builder::add(std::string_view rid, std::span<const float> vector) {
  HnswIndex& x = index_;
  x.check_dim(vector, "embedding");
  const double norm = kernels::norm_f64(vector);
  if (auto slot = x.slot_of(rid)) {
    x.write_vector(*slot, vector, norm);
    return;
  }
  const uint32_t slot = x.append_slot();
  x.place_node(slot, x.draw_level(), rid, vector, norm);
}

HnswIndex HnswIndex::Builder::finish(size_t threads) {
  // Taken out first: whatever happens below, the builder is left empty.
  HnswIndex index = std::move(index_);
  index.link_added_nodes(std::max<size_t>(threads, 1));
  return index;
}

HnswIndex HnswIndex::build(size_t dim, std::span<const std::string> rids,
                           std::span<const float> vectors, size_t threads) {
  Builder builder(dim);
  return build_with(builder, rids, vectors, threads);
}

HnswIndex HnswIndex::build(size_t dim, const Seed& seed, std::span<const std::string> rids,
                           std::span<const float> vectors, size_t threads) {
  Builder builder(dim, seed);
  return build_with(builder, rids, vectors, threads);
}

HnswIndex HnswIndex::build_with(Builder& builder, std::span<const std::string> rids,
                                std::span<const float> vectors, size_t threads) {
  const size_t dim = builder.index_.dim_;
  if (vectors.size() != rids.size() * dim) {
    throw VexlorDbError::InvalidInput(str_cat("bulk build: ", rids.size(), " rids need ",
                                              rids.size() * dim, " vector components, got ",
                                              vectors.size()));
  }
  for (size_t i = 0; i < rids.size(); ++i) builder.add(rids[i], vectors.subspan(i * dim, dim));
  return builder.finish(threads);
}

void HnswIndex::insert_many(std::span<const std::string> rids, std::span<const float> vectors,
                            size_t threads) {
  if (vectors.size() != rids.size() * dim_) {
    throw VexlorDbError::InvalidInput(str_cat("insert_many: ", rids.size(), " rids need ",
                                              rids.size() * dim_, " vector components, got ",
                                              vectors.size()));
  }
  // Below this many rids, or on one thread, linking them one by one costs
  // less than preparing a parallel linking over the whole graph.
  constexpr size_t kParallelMin = 256;
  if (threads <= 1 || rids.size() < kParallelMin) {
    for (size_t i = 0; i < rids.size(); ++i) insert(rids[i], vectors.subspan(i * dim_, dim_));
    return;
  }
  const uint32_t first = slot_count_;
  for (size_t i = 0; i < rids.size(); ++i) {
    const std::span<const float> v = vectors.subspan(i * dim_, dim_);
    // A new node placed here is reached by no link until it is linked
    // below, so these inserts never walk into one.
    if (slot_of(rids[i]) || has_free_slot()) {
      insert(rids[i], v);
      continue;
    }
    const uint32_t slot = append_slot();
    place_node(slot, draw_level(), rids[i], v, kernels::norm_f64(v));
  }
  link_added_nodes(threads, first);
}

bool HnswIndex::has_free_slot() const {
  for (uint32_t slot : free_slots_) {
    if (!entry_point_ || slot != *entry_point_) return true;
  }
  return false;
}

void HnswIndex::own_node_chunks() {
  const uint64_t tag = tag_.load(std::memory_order_relaxed);
  for (auto& chunk : nodes_) writable(chunk, tag);
}

// Links the nodes of slots [first, count), placed by a Builder or by
// insert_many (no links yet), into the graph of the nodes before them (none
// for a Builder).
void HnswIndex::link_added_nodes(size_t threads, uint32_t first) {
  const uint32_t count = slot_count_;
  if (count <= first) return;
  if (first > 0) own_node_chunks();

  BulkLinking bulk(count, dim_, /*with_codes=*/first == 0);
  std::atomic<bool> stop{false};
  {
    // Norms and codes of disjoint ranges of slots, on every worker.
    constexpr uint32_t kEncodeBatch = 1024;
    std::atomic<uint32_t> next{0};
    const size_t workers = std::min<size_t>(threads, (count + kEncodeBatch - 1) / kEncodeBatch);
    run_workers(workers, stop, [&](size_t) {
      for (;;) {
        const uint32_t begin = next.fetch_add(kEncodeBatch, std::memory_order_relaxed);
        if (begin >= count) break;
        const uint32_t end = std::min(begin + kEncodeBatch, count);
        for (uint32_t slot = begin; slot < end; ++slot) {
          const double norm = norm_at(slot);
          bulk.norms[slot] = norm;
          bulk.steer_inv[slot] = steering_inverse(norm);
          bulk.encode(slot, vector_at(slot), norm);
        }
      }
    });
  }

  // Linking order: first every new slot whose level tops all before it (the
  // graph's max_level included), in slot order (these are the nodes that
  // take over as entry point, exactly as when inserting one by one), then
  // the rest in slot order. Once the first group is linked the entry point
  // and max_level are final, so the parallel phase never changes them.
  const uint32_t added = count - first;
  std::vector<uint32_t> order;
  order.reserve(added);
  bool have_top = entry_point_.has_value();
  uint32_t top = have_top ? max_level_ : 0;
  for (uint32_t slot = first; slot < count; ++slot) {
    if (!have_top || level_at(slot) > top) {
      order.push_back(slot);
      top = level_at(slot);
      have_top = true;
    }
  }
  const size_t records = order.size();
  for (uint32_t slot = first, record = 0; slot < count; ++slot) {
    if (record < records && order[record] == slot) {
      ++record;
    } else {
      order.push_back(slot);
    }
  }

  // A graph built from nothing first grows a serial prefix; an existing
  // graph already routes.
  const size_t serial =
      std::min<size_t>(added, first == 0 ? std::max(records, kSerialPrefix) : records);
  for (size_t i = 0; i < serial; ++i) link_new_node(order[i], level_at(order[i]), &bulk);
  if (serial == added) return;

  std::atomic<size_t> next{serial};
  const size_t workers = std::min(threads, (added - serial + kLinkBatch - 1) / kLinkBatch);
  run_workers(workers, stop, [&](size_t) {
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t begin = next.fetch_add(kLinkBatch, std::memory_order_relaxed);
      if (begin >= added) break;
      const size_t end = std::min(begin + kLinkBatch, size_t{added});
      for (size_t i = begin; i < end; ++i) connect_node(order[i], level_at(order[i]), &bulk);
    }
  });
}

}  // namespace vexlordb
