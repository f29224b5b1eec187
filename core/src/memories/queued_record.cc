// The drain's handler of queued "record" entries: a write that was queued
// instead of written synchronously (queued_write.h) is materialised here.
//
// The entry's payload is the memory's "record" payload, its content sealed
// on an encrypted database. The vector comes from the engine's embedder of
// the moment (the text is embedded again, so a record queued during a
// re-embedding cutover lands in the new embedder's space like every other
// row); with no embedder attached, from the caller's vector that the entry
// carries. While a re-embedding is in flight the entry waits.

#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/subsystems.h"
#include "memories/record_payload.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kWhat = "queued record drain";

// One queued record, embedded and sealed, ready to be written.
class QueuedRecord : public PendingApplication {
 public:
  QueuedRecord(VexlorDB& db, std::shared_ptr<const SearchState> state)
      : db_(db), state_(std::move(state)) {}

  void write(Connection& conn) override {
    Statement insert = conn.prepare(
        "INSERT OR IGNORE INTO memories (rid, type, text, embedding, created_at, updated_at, "
        "importance, half_life, last_access, valence, metadata, namespace, certainty, domain, "
        "source, emotional_state, embedding_generation, idempotency_key, origin_actor) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    insert.bind_all(rid, type, stored_text, embedding, created_at, created_at, importance,
                    half_life, created_at, valence, stored_metadata, ns, certainty, domain, source,
                    emotional_state, static_cast<int64_t>(state_->generation), idempotency_key,
                    origin_actor);
    insert.run();
    // An existing row keeps its own values, so the cached row is read back.
    row_ = load_scoring_row(conn, rid);
  }

  // The scoring cache and the vector index follow every new record, queued
  // ones included.
  void publish() override {
    const uint64_t seq = db_.next_delta_seq();
    state_->delta->append_inner(rid, vector, seq, /*published=*/true);
    db_.bump_visible_seq(ns, seq);
    if (row_ && row_->consolidation_status != "tombstoned") db_.cache_insert(rid, std::move(*row_));
  }

  std::string rid, type, stored_text, stored_metadata, ns, domain, source;
  std::optional<std::string> emotional_state, idempotency_key, origin_actor;
  double importance = 0, valence = 0, half_life = 0, created_at = 0, certainty = 0;
  std::vector<float> vector;
  Blob embedding;

 private:
  VexlorDB& db_;
  std::shared_ptr<const SearchState> state_;
  std::optional<ScoringRow> row_;
};

// The caller's vector the entry carries, opened; none when it has none.
std::optional<std::vector<float>> stored_vector(VexlorDB& db, const std::string& op_id) {
  std::optional<Blob> stored;
  {
    ConnectionGuard c = db.reader();
    Statement st = c->prepare("SELECT embedding FROM oplog WHERE op_id = ?1");
    st.bind(1, op_id);
    if (st.step()) stored = st.column_opt_blob(0);
  }
  if (!stored) return std::nullopt;
  return deserialize_f32(decrypt_embedding(db.encryption(), *stored));
}

std::vector<float> vector_for(VexlorDB& db, const SearchState& state, const PendingEntry& entry,
                              const std::string& rid, const std::string& text) {
  const size_t dim = state.provenance.dim();
  if (state.embedder) {
    std::vector<float> v;
    try {
      v = state.embedder->embed(text);
    } catch (const EmbedderError& e) {
      throw VexlorDbError::Inference(
          str_cat(kWhat, ": embedder failed on rid ", nlohmann::json(rid).dump(), ": ", e.what()));
    }
    if (v.size() != dim) {
      throw VexlorDbError::Inference(str_cat(kWhat, ": embedder returned len ", v.size(),
                                             " but SearchState dim ", dim));
    }
    return v;
  }
  std::optional<std::vector<float>> v = stored_vector(db, entry.op_id);
  if (!v) {
    throw VexlorDbError::Inference(
        str_cat(kWhat, ": no embedder attached and the entry carries no vector"));
  }
  if (v->size() != dim) {
    throw VexlorDbError::Inference(str_cat(kWhat, ": stored vector has len ", v->size(),
                                           " but SearchState dim ", dim));
  }
  return std::move(*v);
}

std::unique_ptr<PendingApplication> prepare_queued_record(VexlorDB& db,
                                                          const PendingEntry& entry) {
  if (db.reembed_status()) {
    LOG_TRACE("vexlordb::ingest::materialize", "reembed in flight; deferring queued record",
              {{"op_id", entry.op_id}});
    return nullptr;
  }
  nlohmann::json p = parse_payload(entry.payload, kWhat);
  open_sealed_payload(db.encryption(), p);
  std::shared_ptr<const SearchState> state = db.search_state();
  auto record = std::make_unique<QueuedRecord>(db, state);
  record->rid = required_text(p, "rid", kWhat);
  const std::string text = required_text(p, "text", kWhat);
  record->type = member_text(p, "type").value_or("episodic");
  record->importance = member_number(p, "importance").value_or(0.5);
  record->valence = member_number(p, "valence").value_or(0.0);
  record->half_life = member_number(p, "half_life").value_or(604800.0);
  const nlohmann::json metadata = p.contains("metadata") ? p["metadata"] : nlohmann::json::object();
  record->created_at = member_number(p, "created_at").value_or(now_secs());
  record->ns = member_text(p, "namespace").value_or("default");
  record->certainty = member_number(p, "certainty").value_or(0.8);
  record->domain = member_text(p, "domain").value_or("general");
  record->source = member_text(p, "source").value_or("user");
  record->emotional_state = member_text(p, "emotional_state");
  record->idempotency_key = member_text(p, "idempotency_key");
  record->origin_actor = member_text(p, "origin_actor");

  record->vector = vector_for(db, *state, entry, record->rid, text);
  record->embedding = encrypt_embedding(db.encryption(), serialize_f32(record->vector));
  const std::string metadata_text = payload_text(metadata);
  record->stored_text = encrypt_text(db.encryption(), text);
  record->stored_metadata = encrypt_text(db.encryption(), metadata_text);
  return record;
}

const subsystems::RegisterPendingHandler kQueuedRecord({
    .op_type = "record",
    .prepare = &prepare_queued_record,
    .failure_message = "queued record apply failed; leaving pending for retry",
});

}  // namespace

}  // namespace vexlordb::memories
