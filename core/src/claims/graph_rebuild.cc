#include "claims/graph_rebuild.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace vexlordb::claims {

GraphIndex build_graph_index_without_forgotten(Connection& conn) {
  GraphIndex index = GraphIndex::build_from_db(conn);
  std::vector<std::string> forgotten;
  {
    Statement st = conn.prepare(
        "SELECT DISTINCT me.memory_rid FROM memory_entities me JOIN memories m ON m.rid = "
        "me.memory_rid WHERE m.consolidation_status = 'tombstoned'");
    while (st.step()) forgotten.push_back(st.checked_text(0));
  }
  for (const std::string& rid : forgotten) index.unlink_memory(rid);
  return index;
}

size_t rebuild_graph_index(VexlorDB& db) {
  // The writer is held through the swap (connection rank before graph
  // rank): a write committed after the tables were read would otherwise
  // update the old index and be lost with it.
  ConnectionGuard conn = db.writer();
  GraphIndex fresh = build_graph_index_without_forgotten(*conn);
  const size_t nodes = fresh.node_count();
  db.with_graph_write([&](GraphIndex& g) { g = std::move(fresh); });
  return nodes;
}

}  // namespace vexlordb::claims
