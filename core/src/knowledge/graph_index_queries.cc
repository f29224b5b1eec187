// GraphIndex: the read-only queries (spreading activation, proximity and
// lookups).

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"

namespace vexlordb {

namespace {

// Open-addressing set of node ids with linear probing. kEmpty marks a free
// slot; it is never a node id because ids are below the node count.
class NodeIdSet {
 public:
  // Empties the set, sized for about `expected` members.
  void reset(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, kEmpty);
    size_ = 0;
  }

  // True when `id` was not yet a member.
  bool insert(uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(id, mask);; i = (i + 1) & mask) {
      if (slots_[i] == id) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = id;
        ++size_;
        return true;
      }
    }
  }

  size_t capacity() const { return slots_.capacity(); }
  void release() { std::vector<uint32_t>().swap(slots_); }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

  static size_t slot_of(uint32_t id, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  }

  void grow() {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(old.size() * 2, 16), kEmpty);
    size_ = 0;
    for (uint32_t id : old) {
      if (id != kEmpty) insert(id);
    }
  }

  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

struct QueueEntry {
  uint32_t id;
  uint8_t hops;
  double activation;
};

// Per-thread buffers of expand_bfs, reused across calls so that a recall
// allocates only its result. Buffers grown by a very large expansion are
// released afterwards.
struct BfsScratch {
  static constexpr size_t kKeepCapacity = size_t{1} << 16;

  NodeIdSet visited;
  std::vector<QueueEntry> queue;  // FIFO: the entries from `head` on are pending

  void trim() {
    if (visited.capacity() > kKeepCapacity) visited.release();
    if (queue.capacity() > kKeepCapacity) std::vector<QueueEntry>().swap(queue);
  }
};

BfsScratch& bfs_scratch() {
  thread_local BfsScratch scratch;
  return scratch;
}

}  // namespace

std::vector<GraphIndex::ExpandedEntity> GraphIndex::expand_bfs(std::span<const std::string> seeds,
                                                               uint8_t max_hops,
                                                               size_t max_nodes) const {
  std::vector<ExpandedEntity> result;
  if (seeds.empty() || node_names_.empty()) return result;

  // The result never exceeds the seeds plus max_nodes, nor the node count.
  const size_t bound =
      std::min(node_names_.size(), seeds.size() + std::min(max_nodes, node_names_.size()));
  BfsScratch& scratch = bfs_scratch();
  scratch.visited.reset(bound);
  scratch.queue.clear();
  result.reserve(std::min<size_t>(bound, 64));

  for (const std::string& seed : seeds) {
    const std::optional<uint32_t> id = node_id(seed);
    if (!id || !scratch.visited.insert(*id)) continue;
    result.push_back({node_names_[*id], 0, 1.0});
    scratch.queue.push_back({*id, 0, 1.0});
  }

  // A node keeps the hops and activation of its first discovery; children
  // stop being taken once the result is full, which also ends the expansion.
  for (size_t head = 0; head < scratch.queue.size(); ++head) {
    const QueueEntry parent = scratch.queue[head];
    if (parent.hops >= max_hops || result.size() >= max_nodes) break;
    const uint8_t child_hops = static_cast<uint8_t>(parent.hops + 1);
    for (const Edge& edge : adjacency_[parent.id]) {
      if (!scratch.visited.insert(edge.neighbor)) continue;
      const double activation = static_cast<double>(edge.weight) * parent.activation;
      result.push_back({node_names_[edge.neighbor], child_hops, activation});
      if (child_hops < max_hops) scratch.queue.push_back({edge.neighbor, child_hops, activation});
      if (result.size() >= max_nodes) break;
    }
  }
  scratch.trim();
  return result;
}

double GraphIndex::graph_proximity(std::string_view rid, const ActivationMap& activations) const {
  if (activations.empty()) return 0.0;
  const std::optional<uint32_t> slot = rid_slots_.find(rid, slot_rids_);
  if (!slot) return 0.0;
  double best = 0.0;
  for (uint32_t id : slot_nodes_[*slot]) {
    const auto hit = activations.find(std::string_view(node_names_[id]));
    if (hit == activations.end()) continue;
    const double score = hit->second.activation / std::ldexp(1.0, 2 * hit->second.hops);
    if (score > best) best = score;
  }
  return best;
}

std::vector<GraphIndex::EntityMatch> GraphIndex::entity_matches_query(
    std::span<const std::string> query_words) const {
  std::vector<EntityMatch> matches;
  if (node_names_.empty() || words_.empty()) return matches;
  // Each query word's hash, and for a kept-capitals word that of its
  // lower-case form too (a name's word may be either); none for a word no
  // name word can match (empty, or holding '\0').
  constexpr uint64_t kNone = 0;
  std::vector<uint64_t> own(query_words.size(), kNone);
  std::vector<uint64_t> lowered(query_words.size(), kNone);
  for (size_t i = 0; i < query_words.size(); ++i) {
    const std::string& word = query_words[i];
    if (word.empty() || word.find('\0') != std::string::npos) continue;
    own[i] = word_hash(word);
    if (graph::is_kept_capitals(word)) lowered[i] = word_hash(ascii_lower(word));
  }
  // Every contiguous window of the query words that files a name is checked
  // against the names filed there; a window that begins no name is not
  // extended.
  std::vector<uint32_t> ids;
  std::vector<uint64_t> live;  // the window's hashes that begin some name
  std::vector<uint64_t> next;
  for (size_t k = 0; k < query_words.size(); ++k) {
    live.assign(1, 0);
    const size_t end = std::min(query_words.size(), k + max_name_words_);
    for (size_t n = k; n < end && !live.empty(); ++n) {
      if (own[n] == kNone) break;
      next.clear();
      for (uint64_t run : live) {
        next.push_back(extend_hash(run, own[n]));
        if (lowered[n] != kNone) next.push_back(extend_hash(run, lowered[n]));
      }
      live.clear();
      const std::span<const std::string> window = query_words.subspan(k, n - k + 1);
      for (uint64_t run : next) {
        const auto it = words_.find(run);
        if (it == words_.end()) continue;
        for (uint32_t id = it->second.head; id != kNoNode; id = same_words_next_[id]) {
          const std::vector<std::string>& name = name_words_[id];
          if (name.size() == window.size() &&
              std::equal(name.begin(), name.end(), window.begin(), graph::word_matches)) {
            ids.push_back(id);
          }
        }
        if (it->second.prefix) live.push_back(run);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  matches.reserve(ids.size());
  for (uint32_t id : ids)
    matches.push_back({node_names_[id], node_types_[id], mention_counts_[id]});
  return matches;
}

std::vector<std::string_view> GraphIndex::entities_for_memory(std::string_view rid) const {
  std::vector<std::string_view> names;
  const std::optional<uint32_t> slot = rid_slots_.find(rid, slot_rids_);
  if (!slot) return names;
  const std::vector<uint32_t>& nodes = slot_nodes_[*slot];
  names.reserve(nodes.size());
  for (uint32_t id : nodes) names.emplace_back(node_names_[id]);
  return names;
}

std::vector<std::string> GraphIndex::entities_for_memories(
    std::span<const std::string> rids) const {
  std::vector<uint32_t> ids;
  for (const std::string& rid : rids) {
    const std::optional<uint32_t> slot = rid_slots_.find(rid, slot_rids_);
    if (!slot) continue;
    ids.insert(ids.end(), slot_nodes_[*slot].begin(), slot_nodes_[*slot].end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (uint32_t id : ids) names.push_back(node_names_[id]);
  return names;
}

std::unordered_set<std::string> GraphIndex::memories_for_entities(
    std::span<const std::string> names) const {
  std::unordered_set<std::string> rids;
  if (names.empty() || node_names_.empty()) return rids;
  for (const std::string& name : names) {
    const std::optional<uint32_t> id = node_id(name);
    if (!id) continue;
    for (uint32_t slot : node_memories_[*id]) rids.insert(slot_rids_[slot]);
  }
  return rids;
}

std::vector<std::string> GraphIndex::entities_by_type(std::string_view entity_type) const {
  std::vector<std::string> names;
  for (size_t id = 0; id < node_types_.size(); ++id) {
    if (node_types_[id] == entity_type) names.push_back(node_names_[id]);
  }
  return names;
}

std::optional<std::string> GraphIndex::entity_type(std::string_view name) const {
  const std::optional<uint32_t> id = node_id(name);
  if (!id) return std::nullopt;
  return node_types_[*id];
}

GraphIndex::ActivationMap activation_map(std::span<const GraphIndex::ExpandedEntity> expansion) {
  GraphIndex::ActivationMap map;
  map.reserve(expansion.size());
  for (const GraphIndex::ExpandedEntity& entity : expansion) {
    map.try_emplace(entity.name, GraphIndex::Activation{entity.hops, entity.activation});
  }
  return map;
}

}  // namespace vexlordb
