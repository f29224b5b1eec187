// GraphIndex: what a reader could find different between two indexes.

#include <algorithm>

#include "base/error.h"
#include "base/strings.h"
#include "knowledge/graph_index.h"

namespace vexlordb {

namespace {

// Entries keep the adjacency list's own order, so the same edges stored in another order give
// different text, such as [C 1, B 0.5] and [B 0.5, C 1].
std::string edge_list(const GraphIndex& g, uint32_t id) {
  std::string out;
  for (const GraphIndex::Edge& e : g.neighbors(id)) {
    out += str_cat(out.empty() ? "" : ", ", g.node_name(e.neighbor), " ", format_f64(e.weight));
  }
  return str_cat("[", out, "]");
}

std::string name_list(const GraphIndex& g, std::span<const uint32_t> ids) {
  std::string out;
  for (uint32_t id : ids) out += str_cat(out.empty() ? "" : ", ", g.node_name(id));
  return str_cat("[", out, "]");
}

std::string rid_list(const GraphIndex& g, uint32_t id) {
  std::string out;
  for (std::string_view rid : g.node_memories(id)) out += str_cat(out.empty() ? "" : ", ", rid);
  return str_cat("[", out, "]");
}

// The rids linked to some node, in ascending order.
std::vector<std::string_view> linked_rids(const GraphIndex& g) {
  std::vector<std::string_view> rids;
  for (uint32_t slot = 0; slot < g.slot_count(); ++slot) {
    // A slot may exist with no nodes, for a memory that has only a rank or lost its links; it is
    // skipped, so its rank is not compared unless the other index links that rid.
    if (!g.slot_nodes(slot).empty()) rids.emplace_back(g.slot_rid(slot));
  }
  std::sort(rids.begin(), rids.end());
  return rids;
}

}  // namespace

// Compares nodes id by id, then memories by rid, since a memory's slot number may differ between
// the two indexes. An empty result means no difference was noted, or that limit is 0.
std::vector<std::string> GraphIndex::differences(const GraphIndex& other, size_t limit) const {
  std::vector<std::string> out;
  const auto note = [&](std::string what) {
    // Past the limit, notes are dropped but the comparison still runs to its end.
    if (out.size() < limit) out.push_back(std::move(what));
  };
  const GraphIndex& a = *this;
  const GraphIndex& b = other;
  if (a.node_count() != b.node_count()) {
    note(str_cat("node count ", a.node_count(), " against ", b.node_count()));
  }
  // Stops at the smaller count, so ids held by one index alone show up only in the node count
  // note.
  for (uint32_t id = 0; id < std::min(a.node_count(), b.node_count()); ++id) {
    if (a.node_name(id) != b.node_name(id)) {
      note(str_cat("node ", id, ": named ", a.node_name(id), " against ", b.node_name(id)));
      // Under different names the id stands for two entities, so comparing their other fields
      // would say nothing.
      continue;
    }
    const std::string& name = a.node_name(id);
    if (a.node_type(id) != b.node_type(id)) {
      note(str_cat(name, ": type ", a.node_type(id), " against ", b.node_type(id)));
    }
    if (a.mention_count(id) != b.mention_count(id)) {
      note(str_cat(name, ": mention count ", a.mention_count(id), " against ", b.mention_count(id)));
    }
    if (const std::string ea = edge_list(a, id), eb = edge_list(b, id); ea != eb) {
      note(str_cat(name, ": edges ", ea, " against ", eb));
    }
    if (const std::string ma = rid_list(a, id), mb = rid_list(b, id); ma != mb) {
      note(str_cat(name, ": memories ", ma, " against ", mb));
    }
  }
  const std::vector<std::string_view> ra = linked_rids(a);
  const std::vector<std::string_view> rb = linked_rids(b);
  std::vector<std::string_view> rids;
  // Needs both inputs sorted, which linked_rids ensures; a rid linked in both comes out once.
  std::set_union(ra.begin(), ra.end(), rb.begin(), rb.end(), std::back_inserter(rids));
  for (std::string_view rid : rids) {
    const std::optional<uint32_t> sa = a.memory_slot(rid);
    const std::optional<uint32_t> sb = b.memory_slot(rid);
    // No slot and a slot without nodes both read as [].
    const std::string la = sa ? name_list(a, a.slot_nodes(*sa)) : "[]";
    const std::string lb = sb ? name_list(b, b.slot_nodes(*sb)) : "[]";
    if (la != lb) note(str_cat("memory ", rid, ": entities ", la, " against ", lb));
    // A missing slot counts as rank -1, so a memory ranked 0.5 here and absent there is noted as
    // 0.5 against -1.
    const double rank_a = sa ? a.slot_rank(*sa) : -1;
    const double rank_b = sb ? b.slot_rank(*sb) : -1;
    if (rank_a != rank_b) note(str_cat("memory ", rid, ": rank ", format_f64(rank_a), " against ", format_f64(rank_b)));
  }
  return out;
}

}  // namespace vexlordb
