// GraphIndex: the in-memory mirror of the knowledge graph that recall walks.
//
// Nodes are entities, numbered densely from 0 in creation order; a node is
// never removed or renumbered while the index lives. Names are compared by
// graph::entity_key (exact bytes once a final possessive 's is set aside):
// "Dana's", stored by an earlier build, and "Dana" find one node, which
// keeps the spelling it was created with. Each node has a type, a mention
// count, an adjacency list of (neighbour, weight) edges in insertion order
// and the memories linked to it. The index is rebuilt from the tables
// `entities`, `memory_entities`, the view `edges` and the importance of the
// stored memories, and is never written back.
//
// Memories are numbered too: a slot per memory the index knows (every
// stored memory, and every rid linked or ranked since), never reused while
// the index lives. Each slot has its rid, its rank (the memory's importance,
// kept current by the engine) and its nodes; a node's memories are held as
// slots in rank order, so that a reader takes a node's most important
// memories first without looking at the others.
//
// Invariants:
//   - node_names_, node_types_, mention_counts_, adjacency_,
//     node_memories_, name_words_ and same_words_next_ have the node count
//     as their length; name_to_id_ maps exactly the keys (graph::entity_key)
//     of the names of node_names_ to their positions, so no two nodes share
//     a key.
//   - slot_rids_, slot_keys_ and slot_nodes_ have the slot count as their
//     length; rid_slots_ finds exactly the rids of slot_rids_ at their
//     positions.
//   - Every id stored in adjacency_ or slot_nodes_ is below the node count,
//     every slot stored in node_memories_ below the slot count.
//   - An edge a-b with weight w is held as (b, w) in the list of a and (a, w)
//     in the list of b (a self-loop as two entries (a, w) in the list of a).
//   - A memory link is held as the node id in slot_nodes_[slot] and the slot
//     in node_memories_[id], each once.
//   - Every node_memories_ list is sorted by ranks_before (rank descending,
//     equal ranks by rid ascending).
//
// GraphIndex is not synchronised. The engine keeps its one index behind a
// reader-writer lock: const members run under the shared side, the
// mutators under the exclusive side.

#ifndef VEXLORDB_KNOWLEDGE_GRAPH_INDEX_H_
#define VEXLORDB_KNOWLEDGE_GRAPH_INDEX_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb {

class ByteReader;

class GraphIndex {
 public:
  // Hash of the name-keyed maps; lookups take a std::string_view without
  // building a std::string. Deliberately not noexcept: libstdc++ then keeps
  // each key's hash in its node, so a lookup compares hashes before bytes;
  // with a noexcept hash it hashes the next key again at every step along a
  // bucket, and a rehash hashes every key (a build of a million links spent
  // most of its lookups there).
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

  struct Edge {
    uint32_t neighbor;
    float weight;
  };

  // One entity reached by expand_bfs: hops from the nearest seed along the
  // path of first discovery, and the product of the edge weights on it.
  struct ExpandedEntity {
    std::string name;
    uint8_t hops;
    double activation;

    bool operator==(const ExpandedEntity&) const = default;
  };

  struct Activation {
    uint8_t hops;
    double activation;
  };
  // Entity name -> activation, built by the caller from an expansion.
  using ActivationMap = NameMap<Activation>;

  struct EntityMatch {
    std::string name;
    std::string entity_type;
    uint32_t mention_count;

    bool operator==(const EntityMatch&) const = default;
  };

  GraphIndex() = default;

  // Builds the index from `entities`, the live rows of the view `edges`,
  // the importance of the memories that are not forgotten and
  // `memory_entities`. Rows whose names share a key make one node, with
  // the mention counts of all of them and the type of the first that is not
  // "unknown". Throws VexlorDbError::Database when a statement
  // fails or a column does not hold the expected type (a NULL or non-text
  // name, a mention count outside the u32 range, a non-numeric weight).
  // (GraphIndexBuild does the same in parts.)
  static GraphIndex build_from_db(Connection& conn);

  // The whole index (nodes, edges, memory slots, links and the order of
  // each node's memories) appended to `out`, for a file kept beside the
  // database; load() reads it back. Shared lock.
  void save(std::string& out) const;
  // The index save() wrote, read from `in`: the same nodes, edges, slots,
  // ranks and lists, under a new epoch. Throws BytesRejected when the bytes
  // end early or hold an id or slot out of range, two nodes of one name key
  // or two slots of one rid; the order of the lists is taken as saved.
  static GraphIndex load(ByteReader& in);

  // What a reader of the two indexes could find different (nodes in id
  // order with their types and mention counts, each node's edges and
  // memories in list order, each linked memory's entities and rank), one
  // text per difference, at most `limit`; empty when they read alike.
  // Shared lock on both.
  std::vector<std::string> differences(const GraphIndex& other, size_t limit) const;

  // ---- Maintenance (exclusive lock). None of these fails.

  // The node of `name`, created with the type and count when missing; an
  // existing node is returned untouched.
  uint32_t ensure_entity(std::string_view name, std::string_view entity_type,
                         uint32_t mention_count);
  // Counts one more mention, creating the node (count 1) when missing. A
  // stored type is replaced only when it is "unknown" and the given one is
  // not.
  void add_entity(std::string_view name, std::string_view entity_type);
  // Gives the node of `name` the type and mention count its entities row
  // holds, as a rebuild reads them, creating the node when missing.
  void set_entity(std::string_view name, std::string_view entity_type, uint32_t mention_count);
  // Sets the single undirected edge a-b to `weight`; the rewritten entries
  // move to the end of both adjacency lists. Missing ends become "unknown"
  // nodes with count 0.
  void add_edge(std::string_view a, std::string_view b, float weight);
  // Replaces every edge between a and b by one of each weight of
  // `weights` (none: no edge left), as a rebuild would hold the live claims
  // between the two. Missing ends become "unknown" nodes with count 0.
  void set_edges(std::string_view a, std::string_view b, std::span<const float> weights);
  // Links the memory to the entity (once), creating an "unknown" node with
  // count 0 when the entity is new.
  void link_memory(std::string_view rid, std::string_view entity);
  // link_memory() of each (rid, entity) pair, in order, except that the new
  // links of an entity enter its list in one merge: many memories linked to
  // one entity cost one pass over its list, not one each. Rank the memories
  // first (set_memory_rank()), so that no link has to move afterwards.
  void link_memories(std::span<const std::pair<std::string_view, std::string_view>> links);
  // Removes every entity link of the memory; the nodes stay.
  void unlink_memory(std::string_view rid);
  // Removes the one link of the memory to the entity, when there is one;
  // the nodes stay.
  void unlink_memory_entity(std::string_view rid, std::string_view entity);
  // Sets the memory's rank (its importance; a NaN ranks as -infinity, as
  // does a memory never ranked), moving it in the lists of its entities.
  // Returns the memory's slot.
  uint32_t set_memory_rank(std::string_view rid, double rank);
  // The memory's slot when it has one of that rank already, so that
  // set_memory_rank(rid, rank) would change nothing; none otherwise. A
  // shared lock is enough.
  std::optional<uint32_t> slot_ranked_as(std::string_view rid, double rank) const;

  // ---- Queries (shared lock).

  size_t node_count() const { return node_names_.size(); }
  // Total length of the adjacency lists, halved and rounded down.
  size_t edge_count() const { return adjacency_entries_ / 2; }

  // Breadth-first spreading activation from the seeds: the distinct seeds
  // that are nodes (hops 0, activation 1.0), then the nodes discovered, in
  // order. Nodes at max_hops are reported but not expanded; neighbours stop
  // being taken once the result holds max_nodes entries (seeds are never
  // cut).
  std::vector<ExpandedEntity> expand_bfs(std::span<const std::string> seeds, uint8_t max_hops,
                                         size_t max_nodes) const;

  // The best activation / 4^hops among the memory's entities found in the
  // map; 0.0 when none is.
  double graph_proximity(std::string_view rid, const ActivationMap& activations) const;

  // The entities whose names occur in the query words (graph::tokenize
  // output) as contiguous words, in node-id order. A name longer than
  // graph::kMaxEntityNameBytes is never found. The work follows the query's
  // words: each window of them is extended only while it begins some name.
  std::vector<EntityMatch> entity_matches_query(std::span<const std::string> query_words) const;

  // Names of the memory's entities in link order, borrowed from the index:
  // valid only while the caller holds the lock.
  std::vector<std::string_view> entities_for_memory(std::string_view rid) const;
  // Distinct names of the entities linked to any of the memories, in
  // node-id order.
  std::vector<std::string> entities_for_memories(std::span<const std::string> rids) const;
  // Rids of the memories linked to any of the named entities.
  std::unordered_set<std::string> memories_for_entities(std::span<const std::string> names) const;
  // Names of the entities whose type equals `entity_type`, in node-id order.
  std::vector<std::string> entities_by_type(std::string_view entity_type) const;
  // The entity's type, or nothing when the name is not a node.
  std::optional<std::string> entity_type(std::string_view name) const;

  // ---- Node access, for recall, statistics and inspection.

  // The node whose name has the key of `name`; every lookup by name above
  // goes through it.
  std::optional<uint32_t> node_id(std::string_view name) const;
  // The weights of the edges between a and b, as a's list holds them, in
  // ascending order.
  std::vector<float> edge_weights(std::string_view a, std::string_view b) const;
  const std::string& node_name(uint32_t id) const { return node_names_[id]; }
  const std::string& node_type(uint32_t id) const { return node_types_[id]; }
  uint32_t mention_count(uint32_t id) const { return mention_counts_[id]; }
  std::span<const Edge> neighbors(uint32_t id) const { return adjacency_[id]; }
  // The rids of the node's memories, highest rank first (a copy of views
  // borrowed from the index).
  std::vector<std::string_view> node_memories(uint32_t id) const;

  // ---- Memory slots (shared lock), for recall.

  // Distinct for every index built or created in the process, and kept by
  // copies: a slot number remembered with the epoch it was read at is this
  // index's slot of the same memory while epoch() is unchanged.
  uint64_t epoch() const { return epoch_; }
  size_t slot_count() const { return slot_rids_.size(); }
  std::optional<uint32_t> memory_slot(std::string_view rid) const;
  const std::string& slot_rid(uint32_t slot) const { return slot_rids_[slot]; }
  double slot_rank(uint32_t slot) const { return slot_keys_[slot].rank; }
  // True when the rid of slot a orders after that of slot b.
  bool rid_after(uint32_t a, uint32_t b) const {
    if (slot_keys_[a].rid_prefix != slot_keys_[b].rid_prefix) {
      return slot_keys_[a].rid_prefix > slot_keys_[b].rid_prefix;
    }
    return slot_rids_[a] > slot_rids_[b];
  }
  // The node ids of the memory's entities, in link order.
  std::span<const uint32_t> slot_nodes(uint32_t slot) const { return slot_nodes_[slot]; }
  // The node's memories as slots, highest rank first, equal ranks in rid
  // order.
  std::span<const uint32_t> node_memory_slots(uint32_t id) const { return node_memories_[id]; }
  // True when slot a comes before slot b in a node's list.
  bool ranks_before(uint32_t a, uint32_t b) const {
    if (slot_keys_[a].rank != slot_keys_[b].rank) return slot_keys_[a].rank > slot_keys_[b].rank;
    return rid_after(b, a);
  }

 private:
  static constexpr uint32_t kNoNode = UINT32_MAX;

  friend class GraphIndexBuild;

  static uint64_t next_epoch();
  // The slot of `rid`, created (unranked, without links) when missing.
  uint32_t ensure_slot(std::string_view rid);
  void insert_ranked(uint32_t id, uint32_t slot);
  void erase_ranked(uint32_t id, uint32_t slot);
  // Files the node's name under its words for entity_matches_query.
  void index_name_words(uint32_t id);

  std::vector<std::string> node_names_;
  std::vector<std::vector<Edge>> adjacency_;
  std::vector<std::vector<uint32_t>> node_memories_;  // slots
  std::vector<std::string> node_types_;
  std::vector<uint32_t> mention_counts_;
  NameMap<uint32_t> name_to_id_;

  uint64_t epoch_ = next_epoch();
  std::vector<std::string> slot_rids_;
  // What the lists are ordered by, side by side for the readers that merge
  // them.
  struct SlotKey {
    double rank;
    // The rid's first eight bytes as a big-endian number (zeros past its
    // end): rids whose prefixes differ order as their prefixes do.
    uint64_t rid_prefix;
  };
  std::vector<SlotKey> slot_keys_;
  std::vector<std::vector<uint32_t>> slot_nodes_;

  // The slots by rid: an open-addressing table of slot numbers, each with
  // the low 32 bits of its rid's hash, probed linearly from the hash and
  // compared against slot_rids_, so a rid is stored once (in slot_rids_).
  // Slots are only ever added.
  class SlotTable {
   public:
    // Room for `slots` slots without growing.
    void reserve(size_t slots);
    std::optional<uint32_t> find(std::string_view rid,
                                 const std::vector<std::string>& rids) const;
    // Adds `slot` for `rid`, which the table does not hold.
    void add(std::string_view rid, uint32_t slot);

   private:
    struct Cell {
      uint32_t slot;  // kEmpty: free
      uint32_t hash;
    };
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static uint32_t hash_of(std::string_view rid) {
      return static_cast<uint32_t>(std::hash<std::string_view>{}(rid));
    }
    void grow(size_t cells);
    std::vector<Cell> cells_;  // a power of two in length, at most half full
    size_t used_ = 0;
  };
  SlotTable rid_slots_;

  // Sum of the adjacency list lengths.
  size_t adjacency_entries_ = 0;
  // A hash of a run of words (graph::tokenize's), built word by word; a
  // word's hash is never 0.
  static uint64_t word_hash(std::string_view word);
  static uint64_t extend_hash(uint64_t run, uint64_t word);

  // Names filed by the hash of their words (graph::tokenize): under the
  // hash of all of a name's words, the most recently created node with
  // that hash (head; the others follow through same_words_next_); under
  // the hash of the first words of a longer name, `prefix` is set. A name
  // matches a query when its words match a contiguous window of the query
  // words; a window whose hash files nothing begins no name and is not
  // extended, and a node filed under a window's hash is checked word by
  // word against it (name_words_), so a hash collision costs a check, never
  // a wrong match. Names longer than graph::kMaxEntityNameBytes and names
  // without words are not filed.
  struct WordsEntry {
    uint32_t head = kNoNode;
    bool prefix = false;
  };
  std::unordered_map<uint64_t, WordsEntry> words_;
  std::vector<uint32_t> same_words_next_;  // per node; kNoNode ends a chain
  std::vector<std::vector<std::string>> name_words_;  // per node; empty when not filed
  size_t max_name_words_ = 0;
};

// GraphIndex::build_from_db in parts, for a caller that reads the memories
// and the memory-entity links (the bulk of the rows: some ten per memory)
// on several connections at once, the links in rowid ranges:
//   GraphIndexBuild build(conn);                         // entities, edges
//   build.read_memories(conn_a);                         // at once with
//   ranges[i] = build.read_links(conn_i, first, last);   //   these
//   GraphIndex index = std::move(build).finish(std::move(ranges));
// The ranges, given in rowid order, are added as one scan of the links
// would add them.
class GraphIndexBuild {
 public:
  // The memory-entity links of a rowid range, in rowid order, as runs of
  // one memory each: run i links the memory whose rid is
  // rid_bytes[rid_ends[i - 1], rid_ends[i]) to the nodes
  // nodes[ends[i - 1], ends[i]) (both from 0 for the first run). The rids
  // are kept in one buffer: a string each cost an allocation per memory on
  // each reading thread.
  struct LinkRange {
    std::string rid_bytes;
    std::vector<size_t> rid_ends;
    std::vector<uint32_t> ends;
    std::vector<uint32_t> nodes;
  };

  // Reads the entities and the live edges on `conn`. Throws as
  // build_from_db does.
  explicit GraphIndexBuild(Connection& conn);
  // Reads every memory's importance and status on `conn`: a slot for each
  // one that is not forgotten, ranked. Runs at once with read_links (it
  // touches the slots, they the nodes), but not twice.
  void read_memories(Connection& conn);
  // The links with rowids in [first, last] read on `conn`, without those to
  // names that are not nodes. Changes nothing: ranges may be read at once.
  LinkRange read_links(Connection& conn, int64_t first, int64_t last) const;
  // The index with the links of `ranges` (in rowid order) added, but those
  // of forgotten memories (which keep their rows but are never linked
  // back); a rid without a memory row gets a slot of its own, unranked.
  GraphIndex finish(std::vector<LinkRange> ranges) &&;

 private:
  GraphIndex index_;
  GraphIndex::NameMap<bool> forgotten_;  // rids of the forgotten memories
};

// The activation map of an expansion result.
GraphIndex::ActivationMap activation_map(std::span<const GraphIndex::ExpandedEntity> expansion);

}  // namespace vexlordb

#endif  // VEXLORDB_KNOWLEDGE_GRAPH_INDEX_H_
