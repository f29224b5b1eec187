// GraphIndex: building from the database and incremental maintenance.

#include "knowledge/graph_index.h"

#include <algorithm>
#include <limits>

#include "base/error.h"
#include "base/strings.h"
#include "knowledge/unicode_text.h"

namespace vexlordb {

namespace {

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
  throw VexlorDbError::Database(str_cat("Invalid column type ",
                                        sqlite_type_name(st.column_type(col)), " at index: ", col,
                                        ", name: ", st.column_name(col)));
}

std::string read_text(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) throw_column_type(st, col);
  return st.column_text(col);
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

// The words of `name` as graph::tokenize gives them, joined by '\0';
// `word_count` receives their number.
std::string words_key(std::string_view name, size_t* word_count) {
  std::string key;
  *word_count = 0;
  text::for_each_word(name, [&](std::string_view word) {
    if ((*word_count)++ > 0) key += '\0';
    key += text::to_lower(word);
  });
  return key;
}

}  // namespace

GraphIndex GraphIndex::build_from_db(Connection& conn) {
  // The index stays local until it is returned, so a failure part-way
  // discards everything built so far.
  GraphIndex index;
  {
    Statement st = conn.prepare("SELECT name, entity_type, mention_count FROM entities");
    while (st.step()) {
      index.ensure_entity(read_text(st, 0), read_text(st, 1), read_u32(st, 2));
    }
  }
  {
    // Repeated claims between the same two names are kept as separate
    // entries, unlike add_edge.
    Statement st = conn.prepare("SELECT src, dst, weight FROM edges WHERE tombstoned = 0");
    while (st.step()) {
      const std::string src = read_text(st, 0);
      const std::string dst = read_text(st, 1);
      const float weight = read_f32(st, 2);
      const uint32_t src_id = index.ensure_entity(src, "unknown", 0);
      const uint32_t dst_id = index.ensure_entity(dst, "unknown", 0);
      index.adjacency_[src_id].push_back({dst_id, weight});
      index.adjacency_[dst_id].push_back({src_id, weight});
      index.adjacency_entries_ += 2;
    }
  }
  {
    // Links to names that are not nodes are skipped; no duplicate check.
    // A forgotten memory keeps its rows but is never linked back.
    Statement st = conn.prepare(
        "SELECT me.memory_rid, me.entity_name FROM memory_entities me WHERE NOT EXISTS (SELECT 1 "
        "FROM memories m WHERE m.rid = me.memory_rid AND m.consolidation_status = 'tombstoned')");
    while (st.step()) {
      std::string rid = read_text(st, 0);
      const std::string name = read_text(st, 1);
      const std::optional<uint32_t> id = index.node_id(name);
      if (!id) continue;
      index.node_memories_[*id].push_back(rid);
      index.memory_nodes_[std::move(rid)].push_back(*id);
    }
  }
  return index;
}

uint32_t GraphIndex::ensure_entity(std::string_view name, std::string_view entity_type,
                                   uint32_t mention_count) {
  if (auto it = name_to_id_.find(name); it != name_to_id_.end()) return it->second;
  const auto id = static_cast<uint32_t>(node_names_.size());
  name_to_id_.emplace(std::string(name), id);
  node_names_.emplace_back(name);
  adjacency_.emplace_back();
  node_memories_.emplace_back();
  node_types_.emplace_back(entity_type);
  mention_counts_.push_back(mention_count);
  size_t word_count = 0;
  std::string key = words_key(name, &word_count);
  same_words_next_.push_back(kNoNode);
  if (word_count > 0) {
    max_name_words_ = std::max(max_name_words_, word_count);
    auto [it, inserted] = words_key_nodes_.try_emplace(std::move(key), id);
    if (!inserted) {
      same_words_next_[id] = it->second;
      it->second = id;
    }
  }
  return id;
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

void GraphIndex::add_edge(std::string_view a, std::string_view b, float weight) {
  const uint32_t a_id = ensure_entity(a, "unknown", 0);
  const uint32_t b_id = ensure_entity(b, "unknown", 0);
  adjacency_entries_ -= remove_edges_to(adjacency_[a_id], b_id);
  adjacency_entries_ -= remove_edges_to(adjacency_[b_id], a_id);
  adjacency_[a_id].push_back({b_id, weight});
  adjacency_[b_id].push_back({a_id, weight});
  adjacency_entries_ += 2;
}

void GraphIndex::link_memory(std::string_view rid, std::string_view entity) {
  const uint32_t id = ensure_entity(entity, "unknown", 0);
  auto it = memory_nodes_.find(rid);
  if (it == memory_nodes_.end())
    it = memory_nodes_.emplace(std::string(rid), std::vector<uint32_t>()).first;
  // Both sides of a link are held together, so the memory's own short list
  // answers whether the link exists; the entity's list, which grows with
  // every memory that mentions it, is never scanned.
  std::vector<uint32_t>& nodes = it->second;
  if (std::find(nodes.begin(), nodes.end(), id) != nodes.end()) return;
  nodes.push_back(id);
  node_memories_[id].emplace_back(rid);
}

void GraphIndex::unlink_memory(std::string_view rid_view) {
  // An owned copy: the caller's view may point into the entry erased below.
  const std::string rid(rid_view);
  const auto it = memory_nodes_.find(rid);
  if (it == memory_nodes_.end()) return;
  const std::vector<uint32_t> nodes = std::move(it->second);
  memory_nodes_.erase(it);
  for (uint32_t id : nodes) {
    std::vector<std::string>& rids = node_memories_[id];
    rids.erase(std::remove(rids.begin(), rids.end(), rid), rids.end());
  }
}

std::optional<uint32_t> GraphIndex::node_id(std::string_view name) const {
  const auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vexlordb
