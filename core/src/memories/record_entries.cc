/*
 * Inserts oplog rows for a memory through statements cached on the caller's connection. Neither
 * function opens or commits a transaction, so a row stands or falls with the caller's. The applied
 * entry takes its op id from the caller, while the pending one makes its own and hands it back for
 * later reporting.
 */
#include "memories/record_entries.h"

#include "base/error.h"
#include "base/ids.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "base/statement_cache.h"

namespace vexlordb::memories {

void append_record_entry(VexlorDB& db, Connection& conn, const std::string& op_id,
                         const std::string& rid, const std::string& payload,
                         std::span<const uint8_t> embedding_hash, int64_t generation) {
  const auto hlc = db.tick_hlc().to_bytes();
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied, embedding, applied_generation) VALUES (?1, "
      "'record', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, NULL, ?9)");
  // The actor id is bound twice, as ?5 for actor_id and ?8 for origin_actor, so the bind order
  // must follow the column list exactly.
  st->bind_all(op_id, now_secs(), rid, payload, db.actor_id(), std::span<const uint8_t>(hlc),
               embedding_hash, db.actor_id(), generation);
  st->run();
}

std::string append_pending_entry(VexlorDB& db, Connection& conn, std::string_view op_type,
                                 const std::string& rid, const std::string& payload) {
  std::string op_id = new_id();
  const auto hlc = db.tick_hlc().to_bytes();
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, 0)");
  st->bind_all(op_id, op_type, now_secs(), rid, payload, db.actor_id(),
               std::span<const uint8_t>(hlc), db.actor_id());
  st->run();
  return op_id;
}

}  // namespace vexlordb::memories
