// HnswIndex: construction, copies, storage and the single-node mutations
// (insert, remove and the linking of one node). The query search is in
// hnsw_search.cc, the bulk build in hnsw_bulk_build.cc and the saved-graph
// format in hnsw_saved_graph.cc.

#include "vector/hnsw.h"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/strings.h"
#include "vector/hnsw_walk.h"

namespace vexlordb {

namespace hnsw_internal {

uint64_t next_tag() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace hnsw_internal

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
      diverse_epoch_(other.diverse_epoch_),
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
      diverse_epoch_(other.diverse_epoch_),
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
// Storage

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
    auto node = NodeChunk::make();
    node->owner = tag;
    nodes_.emplace_back(std::move(node));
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
  c.diverse_epoch[i] = 0;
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

// Within a bulk build the chunk is cloned through the build's clones, which
// several linking threads may ask at once.
NodeChunk& HnswIndex::mutable_node_chunk(uint32_t slot, BulkLinking* bulk) {
  const uint64_t tag = tag_.load(std::memory_order_relaxed);
  NodeRef& ref = nodes_[slot >> kChunkBits];
  if (bulk != nullptr) return bulk->clones.own(ref, slot >> kChunkBits, tag);
  return writable(ref, tag);
}

uint32_t* HnswIndex::mutable_links(uint32_t slot, uint32_t layer, BulkLinking* bulk) {
  NodeChunk& c = mutable_node_chunk(slot, bulk);
  const uint32_t i = slot & kChunkMask;
  if (layer == 0) return c.links0[i];
  return c.upper[i].data() + size_t{layer - 1} * kUpperWords;
}

// The marks are read and written under the node's lock in a bulk build,
// like the lists they describe.
bool HnswIndex::is_diverse(uint32_t slot, uint32_t layer, const BulkLinking* bulk) const {
  if (layer == 0) {
    return nodes_[slot >> kChunkBits].get()->diverse_epoch[slot & kChunkMask] == diverse_epoch_;
  }
  return bulk != nullptr && bulk->is_diverse(slot, layer);
}

void HnswIndex::mark_diverse(uint32_t slot, uint32_t layer, bool diverse, BulkLinking* bulk) {
  if (layer == 0) {
    const uint32_t epoch = diverse ? diverse_epoch_ : 0;
    // Written only when changed: most calls leave the mark as it is.
    if (nodes_[slot >> kChunkBits].get()->diverse_epoch[slot & kChunkMask] != epoch) {
      mutable_node_chunk(slot, bulk).diverse_epoch[slot & kChunkMask] = epoch;
    }
  } else if (bulk != nullptr) {
    bulk->mark_diverse(slot, layer, diverse);
  }
}

void HnswIndex::lapse_diverse_marks() {
  if (++diverse_epoch_ == 0) diverse_epoch_ = 1;
}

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
    lapse_diverse_marks();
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
    if (live_count_ == 1) {
      take_over_as_entry_point(slot);
      return;
    }
    // Relinked by the new vector, the node keeps the links it had as well:
    // a diverse selection may leave out a neighbour that had no other way in
    // than this node, which would then be unreachable.
    const uint32_t level = level_at(slot);
    std::vector<std::vector<uint32_t>> old_links(level + 1);
    for (uint32_t l = 0; l <= level; ++l) old_links[l] = neighbours(slot, l);
    connect_node(slot, level, nullptr);
    for (uint32_t l = 0; l <= level; ++l) keep_links(slot, l, old_links[l]);
    return;
  }

  const uint32_t level = draw_level();
  uint32_t slot;
  if (auto reused = take_free_slot()) {
    slot = *reused;
    lapse_diverse_marks();  // lists that still hold the slot see a new vector there
    unmap_rid(rid_at(slot));
    detach_slot(slot);
  } else {
    slot = append_slot();
  }
  place_node(slot, level, rid, vector, norm);
  link_new_node(slot, level, nullptr, /*others_live=*/live_count_ > 1);
}

// Links a node that is not yet in the graph; it becomes the entry point when
// there is none or when its level is strictly above max_level. When no other
// node is live (`others_live` false) it takes over as entry point instead of
// being linked: a walk through deleted nodes only finds live ones, so it
// would get no links and no way in, and every later node linked from there
// would be cut off with it.
void HnswIndex::link_new_node(uint32_t slot, uint32_t level, BulkLinking* bulk,
                              bool others_live) {
  if (!entry_point_) {
    entry_point_ = slot;
    max_level_ = level;
  } else if (!others_live) {
    take_over_as_entry_point(slot);
  } else {
    connect_node(slot, level, bulk);
    if (level > max_level_) {
      entry_point_ = slot;
      max_level_ = level;
    }
  }
}

// Appends to the layer's list of `slot` the members of `kept` it does not
// hold yet, while there is room.
void HnswIndex::keep_links(uint32_t slot, uint32_t layer, std::span<const uint32_t> kept) {
  const uint32_t limit = layer == 0 ? kM0 : kM;
  uint32_t* list = mutable_links(slot, layer);
  uint32_t length = list[0];
  for (uint32_t n : kept) {
    if (length >= limit) break;
    if (n == slot || level_at(n) < layer) continue;
    if (std::find(list + 1, list + 1 + length, n) != list + 1 + length) continue;
    list[1 + length++] = n;
  }
  list[0] = length;
  mark_diverse(slot, layer, false, nullptr);
}

// Makes the live `slot` the entry point of a graph in which every other node
// is deleted, raising it to the top level (its new layers empty) so that
// every node stays at or below max_level. The deleted nodes keep their links.
void HnswIndex::take_over_as_entry_point(uint32_t slot) {
  const uint32_t level = level_at(slot);
  if (level < max_level_) {
    NodeChunk& c = mutable_node_chunk(slot);
    const uint32_t i = slot & kChunkMask;
    c.upper[i].resize(size_t{max_level_} * kUpperWords, 0);
    c.level[i] = static_cast<uint8_t>(max_level_);
  } else {
    max_level_ = level;
  }
  entry_point_ = slot;
}

bool HnswIndex::remove(std::string_view rid) {
  auto found = slot_of(rid);
  if (!found) return false;
  const uint32_t slot = *found;
  if (deleted_at(slot)) return false;
  mutable_node_chunk(slot).deleted[slot & kChunkMask] = 1;
  lapse_diverse_marks();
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
  uint32_t* own = mutable_links(slot, layer, bulk);
  for (size_t i = 0; i < selected.size(); ++i) store_word(own + 1 + i, selected[i]);
  store_length(own, static_cast<uint32_t>(selected.size()));
  // select_diverse keeps all of its own choice.
  mark_diverse(slot, layer, true, bulk);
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
      mark_diverse(n, layer, false, nullptr);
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
  uint32_t* list = mutable_links(node, layer, bulk);
  const uint32_t length = std::min(load_length(list), limit);
  for (uint32_t i = 1; i <= length; ++i) {
    if (load_word(list + i) == new_slot) return;
  }
  if (length < limit) {
    store_word(list + 1 + length, new_slot);
    store_length(list, length + 1);
    mark_diverse(node, layer, false, bulk);
    return;
  }

  const LinkDistance dist(*this, node, bulk);
  if (bulk != nullptr && is_diverse(node, layer, bulk)) {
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
  mark_diverse(node, layer, true, bulk);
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

}  // namespace vexlordb
