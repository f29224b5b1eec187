/*
 * Writes one admitted memory straight into SQL and makes it searchable before returning.
 * write_synchronously builds ids, sealed texts and log payloads first, then opens a write scope,
 * asks replayed_rid_in_tx whether there is anything to write, and stages the vector unpublished.
 * The rows and log entries follow in one transaction. Publishing, caching and sequence updates
 * come after the commit, so a reader of those in-memory structures does not meet a memory that
 * could still roll back.
 */
#include "memories/sync_write.h"

#include "base/blake3.h"
#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/idempotency.h"
#include "engine/reservation.h"
#include "memories/importance.h"
#include "memories/record_entries.h"
#include "memories/record_payload.h"
#include "base/statement_cache.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kRecordTarget = "vexlordb::engine::record";

constexpr std::string_view kInsertMemory =
    "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
    "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
    "emotional_state, embedding_generation, idempotency_key, origin_actor) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

}  // namespace

void check_pending_backlog(const VexlorDB& db) {
  const auto pending = static_cast<int64_t>(db.pending_ops());
  // The bound itself is refused: 9999 pending entries admit a write, 10000 do not.
  if (pending >= kMaxPendingOps) {
    throw VexlorDbError::Backpressure(pending, kMaxPendingOps, kPendingRetryAfterMs);
  }
}

// The claim is probed before the backlog, so retrying a committed write still gets its rid when
// the drain is behind. With 10000 entries pending, a repeated key and digest returns the earlier
// rid, while a new key or an unkeyed record throws.
std::optional<std::string> replayed_rid_in_tx(VexlorDB& db, Connection& conn,
                                              const AdmittedRecord& rec) {
  const RecordInput& in = *rec.input;
  if (in.idempotency_key) {
    if (auto replay = idempotency::probe_committed_claim(conn, db.actor_id(), rec.namespace_,
                                                         *in.idempotency_key, *rec.digest)) {
      return replay;
    }
  }
  check_pending_backlog(db);
  return std::nullopt;
}

std::string write_synchronously(VexlorDB& db, const std::shared_ptr<const SearchState>& state,
                                const AdmittedRecord& rec, std::span<const float> vector) {
  const RecordInput& in = *rec.input;
  const EncryptionProvider* enc = db.encryption();
  const bool keyed = in.idempotency_key.has_value();

  // Everything that allocates or computes happens before the writer lock.
  std::string rid = new_id();
  const double now = now_secs();
  const Blob embedding_bytes = serialize_f32(vector);
  const std::string metadata_text = payload_text(in.metadata);
  const std::string op_id = new_id();
  const std::string stored_text = encrypt_text(enc, rec.text);
  const std::string stored_metadata = encrypt_text(enc, metadata_text);
  const Blob stored_embedding = encrypt_embedding(enc, embedding_bytes);
  const auto generation = static_cast<int64_t>(state->generation);
  // An unkeyed write cannot be a replay, so it is refused here before the hashing and the writer
  // lock. The count can change while waiting for the lock, hence the second check inside the
  // transaction.
  if (!keyed) check_pending_backlog(db);

  // The hash covers the plain serialized vector, not the encrypted bytes stored in the row.
  Blake3Hasher hasher;
  hasher.update(embedding_bytes.data(), embedding_bytes.size());
  const auto embedding_hash = hasher.finalize();
  nlohmann::json payload = record_payload(rec, rid, now, db.actor_id());
  seal_memory_content(enc, payload);
  const std::string record_entry = payload_text(payload);
  const std::string post_entry =
      payload_text({{"domain", in.domain}, {"namespace", rec.namespace_}, {"rid", rid},
                    {"source", in.source}, {"text", stored_text}, {"ts_secs", now}});

  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  // Returning here leaves the scope uncommitted, before a sequence number is taken or a vector
  // staged.
  if (auto replay = replayed_rid_in_tx(db, conn, rec)) return *replay;
  // Read under the writer: sessions start and end with it held, so the row
  // is stamped with a session that is active when it commits.
  const std::optional<std::string> session_id = db.active_session(rec.namespace_);
  const uint64_t seq = db.next_delta_seq();
  // The vector stays hidden until publish, because the row it belongs to is not yet committed.
  if (!state->delta->append_inner(rid, vector, seq, /*published=*/false)) {
    throw VexlorDbError::InvalidInput(
        str_cat("freshly minted rid ", rid, " already present in the delta at seq ", seq,
                " \u2014 engine invariant violation"));
  }
  // Constructed only after the append succeeded, so a refused append withdraws nothing. Being
  // declared after the scope, it is destroyed first on an early exit.
  ReservationGuard reservation(state->delta, rid, seq);

  if (keyed) {
    idempotency::IdempotencyClaim claim{db.actor_id(), rec.namespace_, *in.idempotency_key,
                                        rid,           *rec.digest,    op_id,
                                        "sync",        generation};
    // A replay found at this point also drops the vector staged above, through the guard.
    if (auto replay = idempotency::claim_in_tx(conn, claim).replay_rid) return *replay;
  }
  {
    CachedStatement insert = cached_statement(conn, kInsertMemory);
    // The one clock reading fills created_at, updated_at and last_access, and the payloads and
    // cache row reuse it.
    insert->bind_all(rid, in.memory_type, stored_text, stored_embedding, now, now, rec.importance,
                     in.half_life, now, in.valence, stored_metadata, rec.namespace_,
                     in.certainty, in.domain, in.source, in.emotional_state, generation,
                     in.idempotency_key,
                     keyed ? std::optional<std::string>(db.actor_id()) : std::nullopt);
    insert->run();
  }
  if (session_id) {
    conn.execute("UPDATE memories SET session_id = ?1 WHERE rid = ?2", *session_id, rid);
    conn.execute("UPDATE sessions SET memory_count = memory_count + 1 WHERE session_id = ?1",
                 *session_id);
  }
  // The statistics take the importance from the input, whereas the row holds the admitted record's
  // value.
  advance_importance_stats_in_tx(conn, rec.namespace_, in.importance);
  append_record_entry(db, conn, op_id, rid, record_entry, embedding_hash, generation);
  append_pending_entry(db, conn, "materialize_record_post", rid, post_entry);
  scope.commit();

  // Durable from here; nothing below fails the write.
  reservation.mark_committed();
  // Counts one entry because only the post entry is pending; the record entry is already applied.
  db.note_pending_committed(1);
  // A missing vector is logged, not thrown, since the caller must still learn the rid of a
  // committed row.
  if (!reservation.publish()) {
    LOG_WARN(kRecordTarget,
             "reserved vector entry missing at publish \u2014 row is durable but unsearchable "
             "until the index is rebuilt from SQL",
             {{"rid", rid}, {"seq", std::to_string(seq)}});
  }
  if (rec.flagged) db.provenance_flagged_counter().fetch_add(1);
  db.cache_insert(rid, ScoringRow{.created_at = now,
                                  .importance = rec.importance,
                                  .half_life = in.half_life,
                                  .last_access = now,
                                  .valence = in.valence,
                                  .consolidation_status = "active",
                                  .memory_type = in.memory_type,
                                  .namespace_ = rec.namespace_,
                                  .access_count = 0,
                                  .certainty = in.certainty,
                                  .domain = in.domain,
                                  .source = in.source,
                                  .emotional_state = in.emotional_state});
  // Raised only once the vector has been published and the cache row is in place.
  db.bump_visible_seq(rec.namespace_, seq);
  return rid;
}

}  // namespace vexlordb::memories
