// The drain's handler of queued "record" entries: a write that was queued
// instead of written synchronously (write_pipeline.h, route kQueued) is
// materialised here, through the same pipeline (route kMaterialise).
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
#include "memories/write_pipeline.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kWhat = "queued record drain";

// One queued record, embedded and sealed, staged when the drain writes it.
class QueuedRecord : public PendingApplication {
 public:
  QueuedRecord(VexlorDB& db, std::shared_ptr<const SearchState> state)
      : stage_(db, std::move(state), StageRoute::kMaterialise) {}

  void write(Connection& conn) override { stage_.stage(conn, std::span(&record, 1)); }
  void publish() override { stage_.publish(); }

  PreparedRecord record;

 private:
  RecordStage stage_;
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
                                             " but the database's dimension is ", dim));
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
                                           " but the database's dimension is ", dim));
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
  auto queued = std::make_unique<QueuedRecord>(db, state);
  PreparedRecord& rec = queued->record;
  rec.rid = required_text(p, "rid", kWhat);
  rec.text = required_text(p, "text", kWhat);
  rec.memory_type = member_text(p, "type").value_or("episodic");
  rec.importance = member_number(p, "importance").value_or(0.5);
  rec.valence = member_number(p, "valence").value_or(0.0);
  rec.half_life = member_number(p, "half_life").value_or(604800.0);
  const nlohmann::json metadata = p.contains("metadata") ? p["metadata"] : nlohmann::json::object();
  rec.now = member_number(p, "created_at").value_or(now_secs());
  rec.namespace_ = member_text(p, "namespace").value_or("default");
  rec.certainty = member_number(p, "certainty").value_or(0.8);
  rec.domain = member_text(p, "domain").value_or("general");
  rec.source = member_text(p, "source").value_or("user");
  rec.emotional_state = member_text(p, "emotional_state");
  rec.idempotency_key = member_text(p, "idempotency_key");
  // The row names the origin actor the payload carries (the queued write
  // named it exactly when it was keyed).
  rec.origin_actor = member_text(p, "origin_actor");

  rec.vector = vector_for(db, *state, entry, rec.rid, rec.text);
  rec.stored_embedding = encrypt_embedding(db.encryption(), serialize_f32(rec.vector));
  seal_row_values(db.encryption(), rec, metadata);
  return queued;
}

const subsystems::RegisterPendingHandler kQueuedRecord({
    .op_type = "record",
    .prepare = &prepare_queued_record,
    .failure_message = "queued record apply failed; leaving pending for retry",
});

}  // namespace

}  // namespace vexlordb::memories
