// How this engine follows the graph changes another engine commits to the
// same file (engine/log_follower.h): the edges of its relations and claims,
// and the memory-entity links its extraction and linking insert (which
// leave no entry of their own).

#include <string>
#include <vector>

#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"

namespace vexlordb::claims {

namespace {

struct Node {
  std::string name;
  std::string type;
  uint32_t mention_count;
};

Node read_node(Statement& st, int column) {
  return {st.checked_text(column), st.checked_text(column + 1),
          static_cast<uint32_t>(st.checked_int64(column + 2))};
}

// The live edge of the claim the entry names, with both ends as the
// entities table holds them; a node the index already has is left as it is.
void follow_claim(VexlorDB& db, Connection& conn, const FollowedEntry& entry, FollowBatch&) {
  if (!entry.target_rid) return;
  CachedStatement st = cached_statement(
      conn,
      "SELECT c.src, COALESCE(s.entity_type, 'unknown'), COALESCE(s.mention_count, 0), c.dst, "
      "COALESCE(d.entity_type, 'unknown'), COALESCE(d.mention_count, 0), c.weight FROM claims c "
      "LEFT JOIN entities s ON s.name = c.src LEFT JOIN entities d ON d.name = c.dst "
      "WHERE c.claim_id = ?1 AND c.tombstoned = 0");
  st->bind(1, *entry.target_rid);
  if (!st->step()) return;
  const Node src = read_node(*st, 0);
  const Node dst = read_node(*st, 3);
  const auto weight = static_cast<float>(st->checked_double(6));
  st->reset();
  db.with_graph_write([&](GraphIndex& g) {
    g.ensure_entity(src.name, src.type, src.mention_count);
    g.ensure_entity(dst.name, dst.type, dst.mention_count);
    g.add_edge(src.name, dst.name, weight);
  });
}

void follow_memory_entities(VexlorDB& db, Connection& conn, int64_t after, int64_t last) {
  struct Link {
    std::string rid;
    Node entity;
  };
  std::vector<Link> links;
  CachedStatement st = cached_statement(
      conn,
      "SELECT me.memory_rid, me.entity_name, COALESCE(e.entity_type, 'unknown'), "
      "COALESCE(e.mention_count, 0) FROM memory_entities me LEFT JOIN entities e ON e.name = "
      "me.entity_name WHERE me.rowid > ?1 AND me.rowid <= ?2 ORDER BY me.rowid");
  st->bind_all(after, last);
  while (st->step()) {
    // A damaged link, or a damaged row of its entity, is left out (logged).
    std::optional<std::pair<std::string, std::string>> link = intact_link(*st, 0, 1);
    if (!link) continue;
    std::optional<Node> entity =
        intact_row(SealedRow{"entity", link->second}, [&] { return read_node(*st, 1); });
    if (entity) links.push_back({std::move(link->first), std::move(*entity)});
  }
  st->reset();
  if (links.empty()) return;
  db.with_graph_write([&](GraphIndex& g) {
    for (const Link& link : links) {
      g.ensure_entity(link.entity.name, link.entity.type, link.entity.mention_count);
      g.link_memory(link.rid, link.entity.name);
    }
  });
}

const subsystems::RegisterFollowStep kRelate({"relate", &follow_claim});
const subsystems::RegisterFollowStep kClaim({"claim", &follow_claim});
const subsystems::RegisterFollowedTable kMemoryEntities({"memory_entities",
                                                         &follow_memory_entities});

}  // namespace

}  // namespace vexlordb::claims
