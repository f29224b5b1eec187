/*
 * Accepts a memory by committing a pending "record" entry to the oplog in place of the memory row.
 * The payload and the vector are built and sealed before the writer is taken, which keeps the
 * transaction short. The claim of a keyed write, the entry and the importance statistics then
 * commit together, and the in-memory counters follow only after the commit.
 */
#include "memories/queued_write.h"

#include "base/compression.h"
#include "base/ids.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/idempotency.h"
#include "memories/importance.h"
#include "memories/record_entries.h"
#include "memories/record_payload.h"
#include "base/statement_cache.h"
#include "memories/sync_write.h"

namespace vexlordb::memories {

std::string write_queued(VexlorDB& db, const AdmittedRecord& rec,
                         std::span<const float> caller_vector) {
  const RecordInput& in = *rec.input;
  const EncryptionProvider* enc = db.encryption();
  const bool keyed = in.idempotency_key.has_value();

  std::string rid = new_id();
  const double now = now_secs();
  // Empty when no embedder is attached; the entry then stores NULL.
  const std::optional<std::string> embedding_model = db.search_state()->embedder_name;
  nlohmann::json payload = record_payload(rec, rid, now, db.actor_id());
  seal_memory_content(enc, payload);
  const auto generation = db.applied_generation();
  const std::string entry = payload_text(payload);
  // The caller's vector travels with the entry, so that the entry can
  // materialise even when no engine embedder is attached by then.
  std::optional<Blob> stored_vector;
  if (!caller_vector.empty()) stored_vector = encrypt_embedding(enc, serialize_f32(caller_vector));
  if (!keyed) check_pending_backlog(db);

  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  // Looked up under the writer, so a write that committed the same key in the meantime is found.
  // Returning here leaves the scope uncommitted.
  if (auto replay = replayed_rid_in_tx(db, conn, rec)) return *replay;
  const std::string op_id = new_id();
  // Ticked under the writer lock, so queued entries are in commit order.
  const auto hlc = db.tick_hlc().to_bytes();
  if (keyed) {
    idempotency::IdempotencyClaim claim{db.actor_id(), rec.namespace_, *in.idempotency_key,
                                        rid,           *rec.digest,    op_id,
                                        "queued",      generation};
    // The key is already held: the earlier rid is returned, and the ids made above are dropped.
    if (auto replay = idempotency::claim_in_tx(conn, claim).replay_rid) return *replay;
  }
  {
    // applied = 0 marks the entry as pending for the drain.
    CachedStatement insert = cached_statement(
        conn,
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
        "embedding_hash, origin_actor, applied, embedding, embedding_model, applied_generation) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, 0, ?9, ?10, NULL)");
    insert->bind_all(op_id, "record", now_secs(), rid, entry, db.actor_id(),
                     std::span<const uint8_t>(hlc), db.actor_id(), stored_vector,
                     embedding_model);
    insert->run();
  }
  advance_importance_stats_in_tx(conn, rec.namespace_, in.importance);
  scope.commit();

  // Counted only once committed, so an entry that rolled back is not announced.
  db.note_pending_committed(1);
  db.next_delta_seq();  // the write sequence counts queued writes too
  if (rec.flagged) db.provenance_flagged_counter().fetch_add(1);
  return rid;
}

}  // namespace vexlordb::memories
