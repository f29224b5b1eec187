#include "claims/graph_links.h"

#include <string>
#include <vector>

#include "engine/engine.h"
#include "knowledge/graph.h"

namespace vexlordb::claims {

namespace {

std::vector<std::string> linked_entities(Connection& conn, std::string_view rid) {
  Statement st = conn.prepare("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
  st.bind(1, rid);
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.checked_text(0));
  return names;
}

}  // namespace

int64_t drop_stale_memory_entity_links_in_tx(Connection& conn, std::string_view rid,
                                             std::string_view new_text) {
  const std::vector<std::string> names = linked_entities(conn, rid);
  if (names.empty()) return 0;
  const std::vector<std::string> words = graph::tokenize(new_text);
  int64_t dropped = 0;
  for (const std::string& name : names) {
    if (graph::entity_matches_text(name, words)) continue;
    dropped += conn.execute("DELETE FROM memory_entities WHERE memory_rid = ?1 AND entity_name = ?2",
                            rid, name);
  }
  return dropped;
}

void resync_memory_graph_links_after_correction(VexlorDB& db, std::string_view rid) {
  std::vector<std::string> names;
  {
    ConnectionGuard conn = db.writer();
    names = linked_entities(*conn, rid);
  }
  db.with_graph_write([&](GraphIndex& graph) {
    graph.unlink_memory(rid);
    for (const std::string& name : names) graph.link_memory(rid, name);
  });
}

}  // namespace vexlordb::claims
