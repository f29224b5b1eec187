/*
 * Takes one memory from caller input to a durable, searchable row in three steps that must run in
 * order: prepare, stage, publish. Preparing does the checking, encrypting and serialising up
 * front, so that staging, which holds the writer, mostly has finished values to write. Staging
 * hands back the sequence number and the guard that tie the open transaction to the vector in the
 * delta index. Publishing uses both to bring the in-memory state in line with what was committed.
 */
#include "cognition/consolidation_record.h"

#include "base/blake3.h"
#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/sanitize.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "memories/importance.h"
#include "memories/record_entries.h"
#include "memories/record_payload.h"
#include "memories/sync_write.h"

namespace vexlordb::cognition {

namespace {

constexpr const char* kTarget = "vexlordb::engine::consolidate";

// Seventeen columns are filled from fifteen parameters: ?5 serves created_at, updated_at and
// last_access, so a new memory starts with all three equal.
constexpr std::string_view kInsertMemory =
    "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
    "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
    "emotional_state, embedding_generation) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?5, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15)";

}  // namespace

std::unique_ptr<PreparedMemory> prepare_summary_memory(VexlorDB& db, memories::RecordInput input,
                                                       double now) {
  // Allocated on the heap before filling because rec.input points at m->input; returning the
  // unique_ptr leaves that address unchanged.
  auto m = std::make_unique<PreparedMemory>();
  m->input = std::move(input);
  const memories::RecordInput& in = m->input;
  memories::check_vector("record", db.embedding_dim(), in.embedding);
  memories::check_scalars("record", in);
  m->rec.input = &in;
  // The gate sees the input as given, while the text kept from here on is the sanitised one.
  m->rec.flagged = memories::gate_record(db, in);
  m->rec.text = sanitize::sanitize_tool_call_artifacts(in.text);
  m->rec.namespace_ = memories::effective_namespace(in.namespace_);
  // Needs the effective namespace from the line above, since the calibration is made per
  // namespace.
  m->rec.importance = memories::calibrated_importance(db, m->rec.namespace_, in.importance);

  const EncryptionProvider* enc = db.encryption();
  m->rid = new_id();
  m->record_op_id = new_id();
  m->now = now;
  const Blob embedding_bytes = serialize_f32(in.embedding);
  m->stored_text = encrypt_text(enc, m->rec.text);
  m->stored_metadata = encrypt_text(enc, payload_text(in.metadata));
  m->stored_embedding = encrypt_embedding(enc, embedding_bytes);
  // The hash covers the plain vector bytes, so it does not depend on whether the database is
  // encrypted.
  Blake3Hasher hasher;
  hasher.update(embedding_bytes.data(), embedding_bytes.size());
  m->embedding_hash = hasher.finalize();
  nlohmann::json payload = memories::record_payload(m->rec, m->rid, now, db.actor_id());
  // Sealing works on the JSON in place and must come before payload_text, or the log entry would
  // hold the memory's plain content.
  memories::seal_memory_content(enc, payload);
  m->record_entry = payload_text(payload);
  // This payload needs no sealing step for its text, because it carries stored_text, which has
  // already been through encrypt_text.
  m->post_entry = payload_text({{"domain", in.domain},
                                {"namespace", m->rec.namespace_},
                                {"rid", m->rid},
                                {"source", in.source},
                                {"text", m->stored_text},
                                {"ts_secs", now}});
  return m;
}

StagedMemory stage_summary_memory(VexlorDB& db, Connection& conn,
                                  const std::shared_ptr<const SearchState>& state,
                                  const PreparedMemory& m) {
  const memories::RecordInput& in = m.input;
  // Checked before the first write, so a refusal leaves nothing of this memory to undo.
  memories::check_pending_backlog(db);
  StagedMemory staged;
  // Sessions start and end under the writer, so the row is stamped with a
  // session that is active when it commits.
  staged.session_id = db.active_session(m.rec.namespace_);
  // The row and its "record" entry get the same generation, taken from the state whose delta
  // receives the vector.
  const auto generation = static_cast<int64_t>(state->generation);
  {
    CachedStatement insert = cached_statement(conn, kInsertMemory);
    insert->bind_all(m.rid, in.memory_type, m.stored_text, m.stored_embedding, m.now,
                     m.rec.importance, in.half_life, in.valence, m.stored_metadata,
                     m.rec.namespace_, in.certainty, in.domain, in.source, in.emotional_state,
                     generation);
    insert->run();
  }
  // Without an active session the row keeps no stamp and no counter moves; otherwise both updates
  // commit or roll back with the row.
  if (staged.session_id) {
    conn.execute("UPDATE memories SET session_id = ?1 WHERE rid = ?2", *staged.session_id, m.rid);
    conn.execute("UPDATE sessions SET memory_count = memory_count + 1 WHERE session_id = ?1",
                 *staged.session_id);
  }
  // The statistics take the caller's raw importance, whereas the row stores the calibrated one.
  memories::advance_importance_stats_in_tx(conn, m.rec.namespace_, in.importance);
  memories::append_record_entry(db, conn, m.record_op_id, m.rid, m.record_entry, m.embedding_hash,
                                generation);
  memories::append_pending_entry(db, conn, "materialize_record_post", m.rid, m.post_entry);
  // Staged last, so nothing above can fail with the vector staged.
  staged.seq = db.next_delta_seq();
  if (!state->delta->append_inner(m.rid, in.embedding, staged.seq, /*published=*/false)) {
    throw VexlorDbError::InvalidInput(str_cat("freshly minted rid ", m.rid,
                                              " already present in the delta at seq ", staged.seq));
  }
  // The guard is made only once the append has succeeded, so the throw above cannot withdraw an
  // entry that was already there under this rid.
  staged.reservation = std::make_unique<ReservationGuard>(state->delta, m.rid, staged.seq);
  return staged;
}

void publish_summary_memory(VexlorDB& db, StagedMemory& staged, const PreparedMemory& m) {
  const memories::RecordInput& in = m.input;
  staged.reservation->mark_committed();
  // Counts the one "materialize_record_post" entry staged earlier; it waits for the commit because
  // a rollback would remove that entry.
  db.note_pending_committed(1);
  // A failure is only logged, since the committed row can no longer be rolled back, and the cache
  // and sequence still have to be updated.
  if (!staged.reservation->publish()) {
    LOG_WARN(kTarget,
             "reserved vector entry missing at publish \u2014 row is durable but unsearchable "
             "until the index is rebuilt from SQL",
             {{"rid", m.rid}, {"seq", std::to_string(staged.seq)}});
  }
  if (m.rec.flagged) db.provenance_flagged_counter().fetch_add(1);
  // Mirrors the values staged in the row, including the calibrated importance and `now` as last
  // access; keep the two in step when a scoring column changes.
  db.cache_insert(m.rid, ScoringRow{.created_at = m.now,
                                    .importance = m.rec.importance,
                                    .half_life = in.half_life,
                                    .last_access = m.now,
                                    .valence = in.valence,
                                    .consolidation_status = "active",
                                    .memory_type = in.memory_type,
                                    .namespace_ = m.rec.namespace_,
                                    .access_count = 0,
                                    .certainty = in.certainty,
                                    .domain = in.domain,
                                    .source = in.source,
                                    .emotional_state = in.emotional_state});
  // Comes last, so the namespace's visible sequence does not advance before the publish attempt
  // and the cache insert are done.
  db.bump_visible_seq(m.rec.namespace_, staged.seq);
}

}  // namespace vexlordb::cognition
