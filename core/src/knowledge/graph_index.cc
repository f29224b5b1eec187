// GraphIndex: building from the database and incremental maintenance.

#include "knowledge/graph_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "knowledge/graph.h"

namespace vexlordb {

namespace {

// The rank of a memory whose importance is not known (or NaN): after every
// ranked one.
constexpr double kUnranked = -std::numeric_limits<double>::infinity();

std::string_view sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

[[noreturn]] void throw_column_type(const Statement& st, int col) {
  throw WrongStorageClass(st.column_name(col), col, sqlite_type_name(st.column_type(col)));
}

// Reads the current row of `st` with read(): a row holding a value of the
// wrong storage class is damaged, and is logged and left out of the index
// (the rows it names are then as if it did not exist). Other errors pass.
template <typename Read>
void read_unless_damaged(const Statement& st, std::string_view table, Read&& read) {
  try {
    read();
  } catch (const WrongStorageClass& e) {
    LOG_ERROR("vexlordb::engine", str_cat("a stored row of ", table,
                                          " is damaged and is left out of the graph index"),
              {{"row", st.column_text(0)}, {"error", e.message()}});
  }
}

std::string read_text(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) throw_column_type(st, col);
  return st.column_text(col);
}

// A text column's bytes in place, valid until the statement moves on.
std::string_view text_view(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) throw_column_type(st, col);
  const std::span<const uint8_t> bytes = st.column_blob_view(col);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

uint32_t read_u32(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) throw_column_type(st, col);
  const int64_t value = st.column_int64(col);
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
    throw VexlorDbError::Database(str_cat("Integer ", value, " out of range at index ", col,
                                          ", name: ", st.column_name(col)));
  }
  return static_cast<uint32_t>(value);
}

// A stored weight narrowed to f32; magnitudes beyond the f32 range become
// infinities (a plain cast would be undefined there).
float read_f32(const Statement& st, int col) {
  const int type = st.column_type(col);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) throw_column_type(st, col);
  const double value = st.column_double(col);
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Removes every edge to `neighbor` from `edges`, keeping the order of the
// rest; returns how many were removed.
size_t remove_edges_to(std::vector<GraphIndex::Edge>& edges, uint32_t neighbor) {
  const auto tail = std::remove_if(edges.begin(), edges.end(), [&](const GraphIndex::Edge& e) {
    return e.neighbor == neighbor;
  });
  const auto removed = static_cast<size_t>(edges.end() - tail);
  edges.erase(tail, edges.end());
  return removed;
}

// A stored importance as a rank: a number, else (NULL, text) unranked.
double read_rank(const Statement& st, int col) {
  const int type = st.column_type(col);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return kUnranked;
  return st.column_double(col);
}

}  // namespace

GraphIndex GraphIndex::build_from_db(Connection& conn) {
  GraphIndexBuild build(conn);
  build.read_memories(conn);
  std::vector<GraphIndexBuild::LinkRange> links;
  links.push_back(build.read_links(conn, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max()));
  return std::move(build).finish(std::move(links));
}

GraphIndexBuild::GraphIndexBuild(Connection& conn) {
  // The index stays here until finish() returns it, so a failure part-way
  // discards everything built so far.
  GraphIndex& index = index_;
  {
    Statement st = conn.prepare("SELECT name, entity_type, mention_count FROM entities");
    while (st.step()) {
      read_unless_damaged(st, "entities", [&] {
        std::string name = read_text(st, 0);
        std::string type = read_text(st, 1);
        const uint32_t count = read_u32(st, 2);
        if (const std::optional<uint32_t> id = index.node_id(name)) {
          // Another spelling of a node's name ("Dana's" beside "Dana"): one
          // entity, whose mentions are those of both rows.
          uint32_t& mentions = index.mention_counts_[*id];
          mentions = static_cast<uint32_t>(
              std::min<uint64_t>(uint64_t{mentions} + count, std::numeric_limits<uint32_t>::max()));
          if (index.node_types_[*id] == "unknown") index.node_types_[*id] = std::move(type);
          return;
        }
        index.ensure_entity(name, type, count);
      });
    }
  }
  // Repeated claims between the same two names are kept as separate
  // entries, unlike add_edge.
  Statement st = conn.prepare("SELECT src, dst, weight FROM edges WHERE tombstoned = 0");
  while (st.step()) {
    read_unless_damaged(st, "edges", [&] {
      const std::string src = read_text(st, 0);
      const std::string dst = read_text(st, 1);
      const float weight = read_f32(st, 2);
      const uint32_t src_id = index.ensure_entity(src, "unknown", 0);
      const uint32_t dst_id = index.ensure_entity(dst, "unknown", 0);
      index.adjacency_[src_id].push_back({dst_id, weight});
      index.adjacency_[dst_id].push_back({src_id, weight});
      index.adjacency_entries_ += 2;
    });
  }
}

void GraphIndexBuild::read_memories(Connection& conn) {
  GraphIndex& index = index_;
  {
    Statement st = conn.prepare("SELECT MAX(rowid) FROM memories");
    if (st.step()) {
      const auto rows = static_cast<size_t>(std::clamp<int64_t>(st.column_int64(0), 0, 1 << 24));
      index.rid_slots_.reserve(rows);
      index.slot_rids_.reserve(rows);
      index.slot_keys_.reserve(rows);
      index.slot_nodes_.reserve(rows);
    }
  }
  // A memory without a status (or a damaged one, whose status or rid is
  // not text) is neither ranked nor forgotten: its links give it an
  // unranked slot, as a rid without a row gets; recall knows it damaged
  // from its scoring row.
  Statement st = conn.prepare("SELECT rid, importance, consolidation_status FROM memories");
  while (st.step()) {
    const int status = st.column_type(2);
    if (status != SQLITE_TEXT || st.column_type(0) != SQLITE_TEXT) continue;
    if (text_view(st, 2) == "tombstoned") {
      forgotten_.emplace(read_text(st, 0), true);
      continue;
    }
    const uint32_t slot = index.ensure_slot(text_view(st, 0));
    const double rank = read_rank(st, 1);
    index.slot_keys_[slot].rank = std::isnan(rank) ? kUnranked : rank;
  }
}

GraphIndexBuild::LinkRange GraphIndexBuild::read_links(Connection& conn, int64_t first,
                                                       int64_t last) const {
  LinkRange out;
  Statement st = conn.prepare(
      "SELECT memory_rid, entity_name FROM memory_entities WHERE rowid BETWEEN ?1 AND ?2 "
      "ORDER BY rowid");
  st.bind_all(first, last);
  std::string_view run_rid;  // in out.rid_bytes
  while (st.step()) {
    // A link holding a value of the wrong storage class is damaged and
    // links nothing (a link names its rows; the rows stand without it).
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) {
      LOG_ERROR("vexlordb::engine",
                "a stored row of memory_entities is damaged and is left out of the graph index",
                {{"memory_rid", st.column_text(0)}, {"entity_name", st.column_text(1)}});
      continue;
    }
    const std::string_view rid = text_view(st, 0);
    const std::string_view name = text_view(st, 1);
    const auto node = index_.name_to_id_.find(graph::entity_key(name));
    if (node == index_.name_to_id_.end()) continue;  // not a node: left out
    if (out.ends.empty() || rid != run_rid) {
      const size_t at = out.rid_bytes.size();
      out.rid_bytes.append(rid);
      out.rid_ends.push_back(out.rid_bytes.size());
      out.ends.push_back(0);
      run_rid = std::string_view(out.rid_bytes).substr(at);
    }
    out.nodes.push_back(node->second);
    out.ends.back() = static_cast<uint32_t>(out.nodes.size());
  }
  return out;
}

GraphIndex GraphIndexBuild::finish(std::vector<LinkRange> ranges) && {
  GraphIndex& index = index_;
  std::vector<uint32_t> per_node(index.node_count(), 0);
  for (const LinkRange& range : ranges) {
    uint32_t begin = 0;
    size_t rid_begin = 0;
    for (size_t run = 0; run < range.ends.size(); ++run) {
      const std::string_view rid =
          std::string_view(range.rid_bytes).substr(rid_begin, range.rid_ends[run] - rid_begin);
      const uint32_t end = range.ends[run];
      rid_begin = range.rid_ends[run];
      if (!forgotten_.contains(rid)) {
        std::vector<uint32_t>& nodes = index.slot_nodes_[index.ensure_slot(rid)];
        nodes.reserve(nodes.size() + (end - begin));
        for (uint32_t i = begin; i < end; ++i) {
          const uint32_t id = range.nodes[i];
          if (std::find(nodes.begin(), nodes.end(), id) != nodes.end()) continue;
          nodes.push_back(id);
          ++per_node[id];
        }
      }
      begin = end;
    }
  }
  // Each node's memories in rank order: the slots are ranked once, and
  // each one is appended to the lists of its nodes in that order.
  for (uint32_t id = 0; id < per_node.size(); ++id) index.node_memories_[id].reserve(per_node[id]);
  std::vector<uint32_t> ranked(index.slot_count());
  for (uint32_t slot = 0; slot < ranked.size(); ++slot) ranked[slot] = slot;
  std::sort(ranked.begin(), ranked.end(),
            [&](uint32_t a, uint32_t b) { return index.ranks_before(a, b); });
  for (uint32_t slot : ranked) {
    for (uint32_t id : index.slot_nodes_[slot]) index.node_memories_[id].push_back(slot);
  }
  return std::move(index_);
}

uint32_t GraphIndex::ensure_entity(std::string_view name, std::string_view entity_type,
                                   uint32_t mention_count) {
  const std::string_view key = graph::entity_key(name);
  if (auto it = name_to_id_.find(key); it != name_to_id_.end()) return it->second;
  const auto id = static_cast<uint32_t>(node_names_.size());
  name_to_id_.emplace(std::string(key), id);
  node_names_.emplace_back(name);
  adjacency_.emplace_back();
  node_memories_.emplace_back();
  node_types_.emplace_back(entity_type);
  mention_counts_.push_back(mention_count);
  same_words_next_.push_back(kNoNode);
  name_words_.emplace_back();
  index_name_words(id);
  return id;
}

uint64_t GraphIndex::word_hash(std::string_view word) {
  return std::hash<std::string_view>{}(word) | 1;  // never 0
}

uint64_t GraphIndex::extend_hash(uint64_t run, uint64_t word) {
  return run ^ (word + 0x9E3779B97F4A7C15ULL + (run << 6) + (run >> 2));
}

void GraphIndex::index_name_words(uint32_t id) {
  const std::string& name = node_names_[id];
  if (name.size() > graph::kMaxEntityNameBytes) return;
  std::vector<std::string> words = graph::tokenize(name);
  uint64_t run = 0;
  for (size_t n = 0; n < words.size(); ++n) {
    run = extend_hash(run, word_hash(words[n]));
    WordsEntry& entry = words_[run];
    if (n + 1 < words.size()) {
      entry.prefix = true;
    } else {
      same_words_next_[id] = entry.head;
      entry.head = id;
    }
  }
  max_name_words_ = std::max(max_name_words_, words.size());
  name_words_[id] = std::move(words);
}

void GraphIndex::add_entity(std::string_view name, std::string_view entity_type) {
  const std::optional<uint32_t> id = node_id(name);
  if (!id) {
    ensure_entity(name, entity_type, 1);
    return;
  }
  ++mention_counts_[*id];
  if (node_types_[*id] == "unknown" && entity_type != "unknown") {
    node_types_[*id] = std::string(entity_type);
  }
}

void GraphIndex::set_entity(std::string_view name, std::string_view entity_type,
                            uint32_t mention_count) {
  const uint32_t id = ensure_entity(name, entity_type, mention_count);
  if (node_types_[id] != entity_type) node_types_[id] = std::string(entity_type);
  mention_counts_[id] = mention_count;
}

void GraphIndex::add_edge(std::string_view a, std::string_view b, float weight) {
  const uint32_t a_id = ensure_entity(a, "unknown", 0);
  const uint32_t b_id = ensure_entity(b, "unknown", 0);
  adjacency_entries_ -= remove_edges_to(adjacency_[a_id], b_id);
  adjacency_entries_ -= remove_edges_to(adjacency_[b_id], a_id);
  adjacency_[a_id].push_back({b_id, weight});
  adjacency_[b_id].push_back({a_id, weight});
  adjacency_entries_ += 2;
}

void GraphIndex::set_edges(std::string_view a, std::string_view b,
                           std::span<const float> weights) {
  const uint32_t a_id = ensure_entity(a, "unknown", 0);
  const uint32_t b_id = ensure_entity(b, "unknown", 0);
  adjacency_entries_ -= remove_edges_to(adjacency_[a_id], b_id);
  adjacency_entries_ -= remove_edges_to(adjacency_[b_id], a_id);
  for (float w : weights) {
    adjacency_[a_id].push_back({b_id, w});
    adjacency_[b_id].push_back({a_id, w});
    adjacency_entries_ += 2;
  }
}

std::vector<float> GraphIndex::edge_weights(std::string_view a, std::string_view b) const {
  std::vector<float> weights;
  const std::optional<uint32_t> a_id = node_id(a);
  const std::optional<uint32_t> b_id = node_id(b);
  if (!a_id || !b_id) return weights;
  for (const Edge& e : adjacency_[*a_id]) {
    if (e.neighbor == *b_id) weights.push_back(e.weight);
  }
  std::sort(weights.begin(), weights.end());
  return weights;
}

void GraphIndex::SlotTable::reserve(size_t slots) {
  size_t cells = 16;
  while (cells < 2 * slots) cells *= 2;
  if (cells > cells_.size()) grow(cells);
}

void GraphIndex::SlotTable::grow(size_t cells) {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(cells, Cell{kEmpty, 0});
  const size_t mask = cells - 1;
  for (const Cell& c : old) {
    if (c.slot == kEmpty) continue;
    size_t at = c.hash & mask;
    while (cells_[at].slot != kEmpty) at = (at + 1) & mask;
    cells_[at] = c;
  }
}

std::optional<uint32_t> GraphIndex::SlotTable::find(std::string_view rid,
                                                    const std::vector<std::string>& rids) const {
  if (cells_.empty()) return std::nullopt;
  const uint32_t hash = hash_of(rid);
  const size_t mask = cells_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Cell& c = cells_[at];
    if (c.slot == kEmpty) return std::nullopt;
    if (c.hash == hash && rids[c.slot] == rid) return c.slot;
  }
}

void GraphIndex::SlotTable::add(std::string_view rid, uint32_t slot) {
  if (2 * (used_ + 1) > cells_.size()) grow(std::max<size_t>(16, 2 * cells_.size()));
  const uint32_t hash = hash_of(rid);
  const size_t mask = cells_.size() - 1;
  size_t at = hash & mask;
  while (cells_[at].slot != kEmpty) at = (at + 1) & mask;
  cells_[at] = Cell{slot, hash};
  ++used_;
}

uint32_t GraphIndex::ensure_slot(std::string_view rid) {
  if (std::optional<uint32_t> slot = rid_slots_.find(rid, slot_rids_)) return *slot;
  const auto slot = static_cast<uint32_t>(slot_rids_.size());
  rid_slots_.add(rid, slot);
  slot_rids_.emplace_back(rid);
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    prefix = (prefix << 8) | (i < rid.size() ? static_cast<uint8_t>(rid[i]) : 0);
  }
  slot_keys_.push_back({kUnranked, prefix});
  slot_nodes_.emplace_back();
  return slot;
}

void GraphIndex::insert_ranked(uint32_t id, uint32_t slot) {
  std::vector<uint32_t>& slots = node_memories_[id];
  const auto at = std::lower_bound(slots.begin(), slots.end(), slot,
                                   [&](uint32_t a, uint32_t b) { return ranks_before(a, b); });
  slots.insert(at, slot);
}

void GraphIndex::erase_ranked(uint32_t id, uint32_t slot) {
  std::vector<uint32_t>& slots = node_memories_[id];
  auto at = std::lower_bound(slots.begin(), slots.end(), slot,
                             [&](uint32_t a, uint32_t b) { return ranks_before(a, b); });
  // Rids are distinct, so a slot's place in the order is exact.
  if (at != slots.end() && *at == slot) slots.erase(at);
}

void GraphIndex::link_memory(std::string_view rid, std::string_view entity) {
  const uint32_t id = ensure_entity(entity, "unknown", 0);
  const uint32_t slot = ensure_slot(rid);
  // Both sides of a link are held together, so the memory's own short list
  // answers whether the link exists; the entity's list, which grows with
  // every memory that mentions it, is only searched by rank.
  std::vector<uint32_t>& nodes = slot_nodes_[slot];
  if (std::find(nodes.begin(), nodes.end(), id) != nodes.end()) return;
  nodes.push_back(id);
  insert_ranked(id, slot);
}

void GraphIndex::link_memories(
    std::span<const std::pair<std::string_view, std::string_view>> links) {
  std::unordered_map<uint32_t, std::vector<uint32_t>> added;  // node id -> new slots
  for (const auto& [rid, entity] : links) {
    const uint32_t id = ensure_entity(entity, "unknown", 0);
    const uint32_t slot = ensure_slot(rid);
    std::vector<uint32_t>& nodes = slot_nodes_[slot];
    if (std::find(nodes.begin(), nodes.end(), id) != nodes.end()) continue;
    nodes.push_back(id);
    added[id].push_back(slot);
  }
  const auto before = [&](uint32_t a, uint32_t b) { return ranks_before(a, b); };
  for (auto& [id, slots] : added) {
    std::sort(slots.begin(), slots.end(), before);
    // Merged from the back, the lowest-ranked new slot first: each finds
    // its place by a binary search among the entries not yet moved, and the
    // entries after it move up in one block. Only the entries ranking after
    // the highest new slot move (none when the new ones rank last, as a
    // batch's memories of one importance do).
    std::vector<uint32_t>& list = node_memories_[id];
    const auto kept = static_cast<ptrdiff_t>(list.size());
    list.resize(list.size() + slots.size());
    auto kept_end = list.begin() + kept;
    auto out = list.end();
    for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
      const auto place = std::lower_bound(list.begin(), kept_end, *slot, before);
      out = std::move_backward(place, kept_end, out);
      *--out = *slot;
      kept_end = place;
    }
  }
}

void GraphIndex::unlink_memory(std::string_view rid) {
  const std::optional<uint32_t> found = rid_slots_.find(rid, slot_rids_);
  if (!found) return;
  const uint32_t slot = *found;
  const std::vector<uint32_t> nodes = std::move(slot_nodes_[slot]);
  slot_nodes_[slot].clear();
  for (uint32_t id : nodes) erase_ranked(id, slot);
}

void GraphIndex::unlink_memory_entity(std::string_view rid, std::string_view entity) {
  const std::optional<uint32_t> slot = rid_slots_.find(rid, slot_rids_);
  const std::optional<uint32_t> id = node_id(entity);
  if (!slot || !id) return;
  std::vector<uint32_t>& nodes = slot_nodes_[*slot];
  const auto it = std::find(nodes.begin(), nodes.end(), *id);
  if (it == nodes.end()) return;
  nodes.erase(it);
  erase_ranked(*id, *slot);
}

uint32_t GraphIndex::set_memory_rank(std::string_view rid, double rank) {
  if (std::isnan(rank)) rank = kUnranked;
  const uint32_t slot = ensure_slot(rid);
  if (slot_keys_[slot].rank == rank) return slot;
  for (uint32_t id : slot_nodes_[slot]) erase_ranked(id, slot);
  slot_keys_[slot].rank = rank;
  for (uint32_t id : slot_nodes_[slot]) insert_ranked(id, slot);
  return slot;
}

std::optional<uint32_t> GraphIndex::slot_ranked_as(std::string_view rid, double rank) const {
  if (std::isnan(rank)) rank = kUnranked;
  const std::optional<uint32_t> slot = rid_slots_.find(rid, slot_rids_);
  if (!slot || slot_keys_[*slot].rank != rank) return std::nullopt;
  return slot;
}

uint64_t GraphIndex::next_epoch() {
  static std::atomic<uint64_t> epochs{0};
  return epochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<uint32_t> GraphIndex::memory_slot(std::string_view rid) const {
  return rid_slots_.find(rid, slot_rids_);
}

std::vector<std::string_view> GraphIndex::node_memories(uint32_t id) const {
  std::vector<std::string_view> rids;
  rids.reserve(node_memories_[id].size());
  for (uint32_t slot : node_memories_[id]) rids.emplace_back(slot_rids_[slot]);
  return rids;
}

std::optional<uint32_t> GraphIndex::node_id(std::string_view name) const {
  const auto it = name_to_id_.find(graph::entity_key(name));
  if (it == name_to_id_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vexlordb
