#include "claims/relate.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/entity_rows.h"
#include "claims/memory_links.h"
#include "engine/engine.h"
#include "knowledge/graph.h"

namespace vexlordb::claims {

namespace {

constexpr std::string_view kUpsertManualClaim =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (src, dst, rel_type, extractor, polarity, namespace) "
    "DO UPDATE SET weight = excluded.weight, created_at = excluded.created_at "
    "RETURNING claim_id";

}  // namespace

std::string relate_in_tx(VexlorDB& db, Connection& conn, std::string_view src,
                         std::string_view dst, std::string_view rel_type, double weight,
                         RelationEffects& effects) {
  // A NaN would fail the NOT NULL weight column after the call had begun,
  // and an infinity would be stored and then poison every proximity walk.
  if (!std::isfinite(weight)) {
    throw VexlorDbError::InvalidInput(
        str_cat("relate: weight must be a finite number, got ", format_f64(weight)));
  }
  LOG_INFO("vexlordb::engine::graph_ops", "relate",
           {{"src", std::string(src)},
            {"dst", std::string(dst)},
            {"rel_type", std::string(rel_type)},
            {"weight", format_f64(weight)}});
  const std::string minted_id = new_id();
  const double now = now_secs();
  const auto [src_type, dst_type] = graph::classify_with_relationship(src, dst, rel_type);
  const std::vector<std::string> names = {std::string(src), std::string(dst)};

  Statement claim = conn.prepare(kUpsertManualClaim);
  claim.bind_all(minted_id, src, dst, rel_type, weight, now);
  if (!claim.step()) throw VexlorDbError::Database("relate: the claim upsert returned no row");
  std::string edge_id = claim.checked_text(0);
  claim.reset();
  effects.src_row = upsert_entity_mention(conn, src, src_type, now);
  effects.dst_row = upsert_entity_mention(conn, dst, dst_type, now);
  if (src == dst) effects.src_row = effects.dst_row;  // the later count
  effects.pair_weights = live_edge_weights(conn, src, dst);
  effects.links = link_names_to_memories_in_tx(db, conn, names);
  const nlohmann::json payload = {
      {"src", std::string(src)},
      {"dst", std::string(dst)},
      {"rel_type", std::string(rel_type)},
      {"weight", weight},
      {"created_at", now},
      {"edge_id", edge_id}};
  db.log_op_in_tx(conn, "relate", edge_id, payload, std::nullopt, std::nullopt,
                  db.applied_generation());
  effects.src = std::string(src);
  effects.dst = std::string(dst);
  effects.src_type = std::string(src_type);
  effects.dst_type = std::string(dst_type);
  effects.weight = static_cast<float>(weight);
  return edge_id;
}

void mirror_relation(VexlorDB& db, const RelationEffects& effects) {
  db.with_graph_write([&](GraphIndex& g) {
    // As a rebuild reads the rows: their types and counts, and an edge per
    // live claim between the two (another relation type between them
    // keeps its own).
    mirror_entity(g, effects.src, effects.src_type, effects.src_row);
    mirror_entity(g, effects.dst, effects.dst_type, effects.dst_row);
    g.set_edges(effects.src, effects.dst, effects.pair_weights);
    for (const MemoryEntityLink& link : effects.links) g.link_memory(link.first, link.second);
  });
}

std::string relate(VexlorDB& db, std::string_view src, std::string_view dst,
                   std::string_view rel_type, double weight) {
  // A name longer than any a text is found to mention would be stored and
  // linked to nothing. (Names that arrive from peers or from consolidation
  // are stored whatever their length.)
  for (std::string_view name : {src, dst}) {
    if (name.size() > graph::kMaxEntityNameBytes) {
      throw VexlorDbError::InvalidInput(
          str_cat("relate: an entity name is at most ", graph::kMaxEntityNameBytes,
                  " bytes long, got one of ", name.size(), " bytes"));
    }
  }
  WriteScope scope = db.begin_write();
  RelationEffects effects;
  std::string edge_id = relate_in_tx(db, scope.conn(), src, dst, rel_type, weight, effects);
  scope.commit();
  // The index follows the commit while the scope still holds the writer
  // (connection rank before graph rank), so no rebuild can read the tables
  // between the commit and this update and count it twice.
  mirror_relation(db, effects);
  return edge_id;
}

}  // namespace vexlordb::claims
