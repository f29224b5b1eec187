// HnswIndex: approximate nearest-neighbour search over f32 vectors under
// cosine distance, keyed by record id (rid).
//
// A hierarchical navigable small world graph. A new node links, on each of
// its layers, to candidates chosen nearest first but skipping any candidate
// that is closer to an already chosen neighbour than to the new node; an
// over-full neighbour list is cut back the same way. Deletion only marks a
// node: its links keep routing searches, and its slot may later be revived by
// the same rid or reused by another (never while it is the entry point).
//
// Sharing: copying an index is cheap. Vectors, neighbour lists, rids and the
// rid map live in fixed-size chunks held by shared pointers; a copy shares
// every chunk with its source, and whichever of the two writes to a chunk
// first clones that chunk (copy-on-write). A copy therefore costs in
// proportion to the number of chunks, and later changes cost in proportion
// to what they touch. Both sides behave exactly like independent deep copies.
//
// Threads: the index has no locks. Any number of threads may call the const
// members at once; a mutation must not run concurrently with anything else
// on the same object. An index that has been published to readers is only
// read from then on. The bulk build links nodes on several threads of its
// own, with per-node locks that live only for the build.

#ifndef VEXLORDB_VECTOR_HNSW_H_
#define VEXLORDB_VECTOR_HNSW_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vector/kernels.h"
#include "vector/vector_hit.h"

namespace vexlordb {

namespace hnsw_internal {
struct NodeChunk;
struct VectorChunk;
struct IdChunk;
struct RidShard;
struct Candidate;
struct BulkLinking;

// One node chunk of an index: `hold` keeps it alive, readers follow the
// pointer get() loads. A parallel fold may swap a chunk it shares with
// another index for a private clone while its other threads read the
// graph: the clone is complete before reset() publishes it (release), and
// get() loads with acquire, so a reader sees either chunk whole. Outside a
// fold the atomic costs nothing over a plain pointer (x86 loads and stores
// are acquire and release as they are).
class NodeRef {
 public:
  NodeRef() = default;
  explicit NodeRef(std::shared_ptr<NodeChunk> chunk)
      : raw_(chunk.get()), hold_(std::move(chunk)) {}
  NodeRef(const NodeRef& other) : raw_(other.get()), hold_(other.hold_) {}
  NodeRef(NodeRef&& other) noexcept : raw_(other.get()), hold_(std::move(other.hold_)) {
    other.raw_.store(nullptr, std::memory_order_relaxed);
  }
  NodeRef& operator=(const NodeRef& other) {
    if (this != &other) reset(other.hold_);
    return *this;
  }
  NodeRef& operator=(NodeRef&& other) noexcept {
    if (this != &other) {
      hold_ = std::move(other.hold_);
      raw_.store(hold_.get(), std::memory_order_release);
      other.raw_.store(nullptr, std::memory_order_relaxed);
    }
    return *this;
  }

  NodeChunk* get() const { return raw_.load(std::memory_order_acquire); }
  // Holds `chunk` from now on and returns the chunk held before (readers
  // that loaded it earlier may still be reading it).
  std::shared_ptr<NodeChunk> reset(std::shared_ptr<NodeChunk> chunk) {
    std::shared_ptr<NodeChunk> old = std::exchange(hold_, std::move(chunk));
    raw_.store(hold_.get(), std::memory_order_release);
    return old;
  }

 private:
  std::atomic<NodeChunk*> raw_{nullptr};
  std::shared_ptr<NodeChunk> hold_;
};
}  // namespace hnsw_internal

class HnswIndex {
 public:
  static constexpr uint32_t kM = 16;                 // list limit on layers >= 1
  static constexpr uint32_t kM0 = 32;                // list limit on layer 0
  static constexpr uint32_t kEfConstruction = 200;   // result-set size while linking
  static constexpr uint32_t kEfSearch = 200;         // minimum layer-0 result-set size
  static constexpr uint32_t kMaxLevel = 32;          // cap of the level draw
  static constexpr double kLevelMult = 0.36067376022224085;  // 1 / ln 16

  // State of the xoshiro256++ level generator.
  using Seed = std::array<uint64_t, 4>;

  // An empty index whose level generator is seeded from the operating
  // system's random source.
  explicit HnswIndex(size_t dim);
  // An empty index with a given generator state (an all-zero state, which
  // xoshiro cannot leave, is replaced by a fixed non-zero one).
  HnswIndex(size_t dim, const Seed& seed);

  // Copies share storage with the source (see the file comment).
  HnswIndex(const HnswIndex& other);
  HnswIndex& operator=(const HnswIndex& other);
  HnswIndex(HnswIndex&& other) noexcept;
  HnswIndex& operator=(HnswIndex&& other) noexcept;
  ~HnswIndex();

  // Adds or replaces the vector of `rid`. A live rid gets its vector replaced
  // in place (links unchanged); a deleted rid is revived in its old slot and
  // relinked; a new rid gets a new node, in a free slot when there is one.
  // Throws InvalidInput when the vector does not have dim() components.
  void insert(std::string_view rid, std::span<const float> vector);

  class Builder;

  // An index holding rids[i] -> row i of `vectors` (rids.size() rows of
  // `dim` components, one after another), built by a Builder on up to
  // `threads` threads. Throws InvalidInput when vectors.size() is not
  // rids.size() * dim.
  static HnswIndex build(size_t dim, std::span<const std::string> rids,
                         std::span<const float> vectors, size_t threads);
  static HnswIndex build(size_t dim, const Seed& seed, std::span<const std::string> rids,
                         std::span<const float> vectors, size_t threads);

  // Marks the node of `rid` deleted. False when the rid is unknown or its
  // node is already deleted.
  bool remove(std::string_view rid);

  // Up to k nearest live rids, ascending by distance. Throws InvalidInput
  // when the query does not have dim() components.
  std::vector<VectorHit> search(std::span<const float> query, size_t k) const;

  // A node found by a search and its distance to the query.
  struct SlotHit {
    uint32_t slot;
    double distance;
  };
  // The search() without rids: the slots of the same hits in the same order,
  // in `out` (replaced). rid_at() and vector_at() read them while the index
  // lives. Throws as search().
  void search_slots(std::span<const float> query, size_t k, std::vector<SlotHit>& out) const;

  size_t dim() const { return dim_; }
  size_t live_count() const { return live_count_; }
  // Number of slots, deleted ones included.
  size_t slot_count() const { return slot_count_; }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  uint32_t max_level() const { return max_level_; }

  // Result-set sizes; kEfSearch and kEfConstruction unless changed (the
  // setters exist for benchmarks and tuning).
  uint32_t ef_search() const { return ef_search_; }
  void set_ef_search(uint32_t ef) { ef_search_ = ef; }
  uint32_t ef_construction() const { return ef_construction_; }
  void set_ef_construction(uint32_t ef) { ef_construction_ = ef; }

  // Introspection for tests and diagnostics.
  std::optional<uint32_t> slot_of(std::string_view rid) const;
  const std::string& rid_at(uint32_t slot) const;
  bool is_deleted(uint32_t slot) const;
  uint32_t level_of(uint32_t slot) const;
  std::vector<uint32_t> neighbours(uint32_t slot, uint32_t layer) const;
  std::span<const float> vector_at(uint32_t slot) const;
  const std::vector<uint32_t>& free_slots() const { return free_slots_; }

 private:
  friend class SavedGraph;  // vector/hnsw_saved_graph.h: writes and reads the graph whole
  using Candidate = hnsw_internal::Candidate;

  // Throws InvalidInput naming `what` ("embedding", "query") unless the
  // vector has dim() components.
  void check_dim(std::span<const float> vector, std::string_view what) const;
  uint32_t draw_level();
  std::optional<uint32_t> take_free_slot();
  uint32_t append_slot();
  void write_vector(uint32_t slot, std::span<const float> vector, double norm);
  void init_node(uint32_t slot, uint32_t level);
  void set_rid(uint32_t slot, std::string_view rid);
  void map_rid(std::string_view rid, uint32_t slot);
  void unmap_rid(std::string_view rid);
  // Makes `slot` (new, or freed and detached) the unlinked live node of
  // `rid` at `level`.
  void place_node(uint32_t slot, uint32_t level, std::string_view rid,
                  std::span<const float> vector, double norm);

  struct QueryDistance;
  struct QuerySteering;
  struct LinkDistance;
  struct LinkSteering;
  struct CodeDistance;
  using BulkLinking = hnsw_internal::BulkLinking;

  static HnswIndex build_with(Builder& builder, std::span<const std::string> rids,
                              std::span<const float> vectors, size_t threads);
  // Links the nodes from slot `first` on, all added by a Builder (no links
  // yet) to a graph whose slots below `first` are linked.
  void link_added_nodes(size_t threads, uint32_t first);
  void link_new_node(uint32_t slot, uint32_t level, BulkLinking* bulk, bool others_live);
  void take_over_as_entry_point(uint32_t slot);
  void keep_links(uint32_t slot, uint32_t layer, std::span<const uint32_t> kept);
  // Whether the layer's list of `slot` holds exactly what select_diverse
  // keeps of it: for layer 0 as long as the diversity epoch lasts, above it
  // within a bulk build only. mark_diverse() records it.
  bool is_diverse(uint32_t slot, uint32_t layer, const BulkLinking* bulk) const;
  void mark_diverse(uint32_t slot, uint32_t layer, bool diverse, BulkLinking* bulk);
  void lapse_diverse_marks();
  void detach_slot(uint32_t slot);
  void connect_node(uint32_t slot, uint32_t level, BulkLinking* bulk);
  template <typename SearchDistance>
  void connect_node_with(uint32_t slot, uint32_t level, const LinkDistance& dist,
                         const SearchDistance& search, BulkLinking* bulk);
  void set_own_links(uint32_t slot, uint32_t layer, std::span<const uint32_t> selected,
                     BulkLinking* bulk);
  void add_link(uint32_t node, uint32_t new_slot, uint32_t layer, uint32_t limit,
                BulkLinking* bulk);
  void add_to_diverse_list(uint32_t* list, uint32_t length, const LinkDistance& dist,
                           uint32_t new_slot, const BulkLinking* bulk) const;
  void select_diverse(std::span<const Candidate> sorted, uint32_t limit,
                      std::vector<uint32_t>& chosen, const BulkLinking* bulk) const;
  template <typename Distance>
  Candidate greedy_closest(uint32_t start, const Distance& dist, uint32_t layer) const;
  template <typename Distance>
  void walk(const Distance& dist, uint32_t ef, std::vector<Candidate>& found) const;
  void remeasure_nearest(std::vector<Candidate>& found, size_t k, double slack,
                         const QueryDistance& exact) const;
  void top_hits(std::span<const Candidate> found, size_t k, std::vector<SlotHit>& out) const;
  template <typename Distance>
  void search_layer(std::span<const uint32_t> entries, const Distance& dist, uint32_t ef,
                    uint32_t layer, std::optional<uint32_t> excluded,
                    std::vector<Candidate>& out) const;

  // Read access to the layer's list of `slot`: word 0 is the length, the
  // members follow. Null when the node has no list for the layer.
  const uint32_t* links(uint32_t slot, uint32_t layer) const;
  // Write access to the same list. Within a bulk build (`bulk` given) a
  // chunk still shared with another index is cloned under the chunk's lock
  // (see BulkLinking), so several linking threads may call this at once.
  uint32_t* mutable_links(uint32_t slot, uint32_t layer, BulkLinking* bulk = nullptr);
  hnsw_internal::NodeChunk& mutable_node_chunk(uint32_t slot, BulkLinking* bulk = nullptr);
  const float* vector_ptr(uint32_t slot) const;
  bool deleted_at(uint32_t slot) const;
  void prefetch_vector(uint32_t slot, bool with_norm, size_t from_line, size_t to_line) const;
  uint32_t level_at(uint32_t slot) const;
  double norm_at(uint32_t slot) const;
  double distance(const double* query, double query_norm, uint32_t slot,
                  kernels::WideDotFn dot) const;

  size_t dim_;
  double steer_slack_;  // kernels::f32_distance_slack(dim_)
  uint32_t ef_construction_ = kEfConstruction;
  uint32_t ef_search_ = kEfSearch;
  std::optional<uint32_t> entry_point_;
  uint32_t max_level_ = 0;
  size_t live_count_ = 0;
  uint32_t slot_count_ = 0;
  Seed rng_;
  std::vector<uint32_t> free_slots_;  // stack: last pushed is reused first
  // Changes whenever a linked node's vector changes or a node is deleted:
  // either may make a list no longer what select_diverse keeps of it (and a
  // full cut-back drops deleted members), so the layer-0 marks of every
  // list (NodeChunk::diverse_epoch) lapse together. Never 0.
  uint32_t diverse_epoch_ = 1;

  std::vector<hnsw_internal::NodeRef> nodes_;
  std::vector<std::shared_ptr<hnsw_internal::VectorChunk>> vectors_;
  std::vector<std::shared_ptr<hnsw_internal::IdChunk>> ids_;
  std::vector<std::shared_ptr<hnsw_internal::RidShard>> rid_shards_;  // null = empty

  // Chunks whose owner field equals this tag were made by this index and are
  // shared with no other index; any other chunk is cloned before a write.
  // Copying renews the tags of both source and copy, so neither writes into
  // chunks the other can see.
  mutable std::atomic<uint64_t> tag_;
};

// Builds an index from many (rid, vector) pairs at once, faster than
// inserting them one by one: add() stores each pair in the new index without
// linking it, finish() links all nodes on several threads.
//
// The index finish() returns holds what inserting the pairs one by one in
// the same order would hold: the same slots, rids, vectors and levels (for
// a given seed), hence the same entry point and max_level; a repeated rid
// keeps its first slot and its last vector. Only the links differ, and with
// more than one thread they vary from run to run (threads race to link).
//
// While linking, finish() holds besides the index 24 bytes per node and at
// most 2.6 MB of locks; from 128 components on also a one-byte rounded copy
// of every component and 4 more bytes per node (used to find candidates;
// see hnsw_walk.h).
class HnswIndex::Builder {
 public:
  explicit Builder(size_t dim);
  Builder(size_t dim, const Seed& seed);
  // Adds to `base`: finish() links the added nodes into its graph, which
  // keeps its own nodes and links (the added nodes get linked from them as
  // inserts would be) and its entry point unless an added node's level
  // tops it. add() then refuses a rid that `base` holds. `base` may share
  // its storage with the index it was copied from, which stays as it is.
  explicit Builder(HnswIndex base);

  // Throws InvalidInput when the vector does not have dim components.
  void add(std::string_view rid, std::span<const float> vector);
  // Number of distinct rids added.
  size_t size() const { return index_.live_count(); }

  // The index of everything added, its nodes linked on up to `threads`
  // threads (0 counts as 1). The builder is left empty, also when linking
  // fails (an allocation failure on some thread is rethrown here).
  HnswIndex finish(size_t threads);

 private:
  friend class HnswIndex;
  HnswIndex index_;
  uint32_t first_added_ = 0;  // slots below it belong to the base
};

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_HNSW_H_
