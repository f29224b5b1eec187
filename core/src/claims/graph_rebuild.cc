#include "claims/graph_rebuild.h"

#include <utility>

#include "engine/engine.h"

namespace vexlordb::claims {

size_t rebuild_graph_index(VexlorDB& db) {
  // The writer is held through the swap (connection rank before graph
  // rank): a write committed after the tables were read would otherwise
  // update the old index and be lost with it.
  ConnectionGuard conn = db.writer();
  GraphIndex fresh = GraphIndex::build_from_db(*conn);
  const size_t nodes = fresh.node_count();
  // The cached rows learn their memories' slots in the new index as it
  // comes in (cache rank before graph rank), so no reader holding the
  // cache's lock meets a slot of the old one.
  db.scoring_cache().with_write([&](ScoringWriter& rows) {
    db.with_graph_write([&](GraphIndex& g) {
      g = std::move(fresh);
      link_graph_slots(rows, g);
    });
  });
  return nodes;
}

}  // namespace vexlordb::claims
