// GraphIndex kept as bytes: save() and load().
//
// Layout (ByteWriter's little-endian values; a str is u32 length + bytes):
//   u32 node count; per node: str name, str type, u32 mention count
//   per node: u32 edge count, then (u32 neighbour, f32 weight) per edge
//   u32 slot count; per slot: str rid, f64 rank, u32 node count, u32 ids
//   per node: u32 memory count, then its slots in list order
// Everything derived from these (the name and rid maps, the name words,
// the rid prefixes) is made again by load().

#include <algorithm>
#include <cstring>

#include "base/byte_io.h"
#include "base/strings.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"

namespace vexlordb {

namespace {

void write_ids(ByteWriter& w, std::span<const uint32_t> ids) {
  w.u32(static_cast<uint32_t>(ids.size()));
  w.raw(ids.data(), ids.size_bytes());
}

// A list of ids, each below `bound`.
std::vector<uint32_t> read_ids(ByteReader& r, size_t bound, std::string_view what) {
  const uint32_t n = r.u32();
  const std::span<const uint8_t> bytes = r.take_items(n, sizeof(uint32_t));
  std::vector<uint32_t> ids(n);
  if (n > 0) std::memcpy(ids.data(), bytes.data(), bytes.size());
  for (uint32_t id : ids) {
    if (id >= bound) throw BytesRejected(str_cat("the graph index holds ", what, " out of range"));
  }
  return ids;
}

}  // namespace

void GraphIndex::save(std::string& out) const {
  ByteWriter w(out);
  const auto nodes = static_cast<uint32_t>(node_count());
  w.u32(nodes);
  for (uint32_t id = 0; id < nodes; ++id) {
    w.str(node_names_[id]);
    w.str(node_types_[id]);
    w.u32(mention_counts_[id]);
  }
  for (uint32_t id = 0; id < nodes; ++id) {
    w.u32(static_cast<uint32_t>(adjacency_[id].size()));
    for (const Edge& e : adjacency_[id]) {
      w.u32(e.neighbor);
      w.raw(&e.weight, sizeof e.weight);
    }
  }
  const auto slots = static_cast<uint32_t>(slot_count());
  w.u32(slots);
  for (uint32_t slot = 0; slot < slots; ++slot) {
    w.str(slot_rids_[slot]);
    w.f64(slot_keys_[slot].rank);
    write_ids(w, slot_nodes_[slot]);
  }
  for (uint32_t id = 0; id < nodes; ++id) write_ids(w, node_memories_[id]);
}

GraphIndex GraphIndex::load(ByteReader& r) {
  GraphIndex index;
  const uint32_t nodes = r.u32();
  for (uint32_t id = 0; id < nodes; ++id) {
    const std::string_view name = r.view();
    const std::string_view type = r.view();
    const uint32_t mentions = r.u32();
    if (index.ensure_entity(name, type, mentions) != id) {
      throw BytesRejected("the graph index holds two nodes of one name");
    }
  }
  for (uint32_t id = 0; id < nodes; ++id) {
    const uint32_t edges = r.u32();
    const std::span<const uint8_t> bytes = r.take_items(edges, 8);
    std::vector<Edge>& list = index.adjacency_[id];
    list.resize(edges);
    for (uint32_t i = 0; i < edges; ++i) {
      list[i].neighbor = ByteReader::load<uint32_t>(bytes.data() + size_t{i} * 8);
      list[i].weight = ByteReader::load<float>(bytes.data() + size_t{i} * 8 + 4);
      if (list[i].neighbor >= nodes) throw BytesRejected("the graph index holds an edge out of range");
    }
    index.adjacency_entries_ += edges;
  }
  const uint32_t slots = r.u32();
  // Each slot takes at least 16 bytes: a count the bytes cannot hold
  // reserves no more than they can.
  const size_t room = std::min<size_t>(slots, r.left() / 16);
  index.rid_slots_.reserve(room);
  index.slot_rids_.reserve(room);
  index.slot_keys_.reserve(room);
  index.slot_nodes_.reserve(room);
  for (uint32_t slot = 0; slot < slots; ++slot) {
    const std::string_view rid = r.view();
    if (index.ensure_slot(rid) != slot) throw BytesRejected("the graph index holds two slots of one rid");
    index.slot_keys_[slot].rank = r.f64();
    index.slot_nodes_[slot] = read_ids(r, nodes, "a node");
  }
  for (uint32_t id = 0; id < nodes; ++id) index.node_memories_[id] = read_ids(r, slots, "a slot");
  return index;
}

}  // namespace vexlordb
