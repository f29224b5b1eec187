#include "memories/record.h"

#include "base/log.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/idempotency.h"
#include "memories/importance.h"
#include "memories/queued_write.h"
#include "memories/sanitize.h"
#include "memories/sync_write.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kRecordTarget = "vexlordb::engine::record";

// The write's event. Texts, metadata and keys are content: they appear as
// lengths and short digests only.
void log_record(std::string_view name, const RecordInput& in) {
  if (!log_enabled()) return;
  const std::string metadata = in.metadata.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  log_event(LogLevel::Info, kRecordTarget, name,
            {{"text_len", std::to_string(in.text.size())},
             {"text_digest", log_digest(in.text)},
             {"metadata_len", std::to_string(metadata.size())},
             {"metadata_digest", log_digest(metadata)},
             {"importance", format_f64(in.importance)},
             {"valence", format_f64(in.valence)},
             {"half_life", format_f64(in.half_life)},
             {"certainty", format_f64(in.certainty)},
             {"domain", in.domain},
             {"source", in.source},
             {"emotional_state", in.emotional_state.value_or("")},
             {"memory_type", in.memory_type},
             {"namespace", in.namespace_},
             {"idempotency_key_len",
              in.idempotency_key ? std::to_string(in.idempotency_key->size()) : ""},
             {"idempotency_key_digest",
              in.idempotency_key ? log_digest(*in.idempotency_key) : ""}});
}

// Admission after the operation's own vector and scalar checks: the
// provenance gate, sanitising, the namespace, calibration and, for a keyed
// write, the key's checks and the probe of the committed claims. Returns
// the earlier write's rid when the probe finds a replay.
std::optional<std::string> admit(VexlorDB& db, const RecordInput& in, PayloadApi api,
                                 AdmittedRecord& rec) {
  rec.input = &in;
  rec.flagged = gate_record(db, in);
  if (api == PayloadApi::RecordText) db.stamp_embedder_identity_once();
  rec.text = sanitize::sanitize_tool_call_artifacts(in.text);
  rec.namespace_ = effective_namespace(in.namespace_);
  rec.importance = calibrated_importance(db, rec.namespace_, in.importance);
  if (!in.idempotency_key) return std::nullopt;
  if (auto problem = idempotency_key_problem(*in.idempotency_key)) {
    throw VexlorDbError::InvalidIdempotencyKey(*problem);
  }
  rec.digest = record_digest(in, rec.text, rec.namespace_, api);
  ConnectionGuard c = db.writer();
  return idempotency::probe_committed_claim(*c, db.actor_id(), rec.namespace_,
                                            *in.idempotency_key, *rec.digest);
}

}  // namespace

std::string record(VexlorDB& db, const RecordInput& in) {
  log_record(in.idempotency_key ? "record_with_idempotency" : "record", in);
  check_vector("record", db.embedding_dim(), in.embedding);
  check_scalars("record", in);
  AdmittedRecord rec;
  if (auto replay = admit(db, in, PayloadApi::Record, rec)) return *replay;
  if (std::optional<SyncWriteGuard> slot = db.write_router().try_enter_sync_writer()) {
    return write_synchronously(db, db.search_state(), rec, in.embedding);
  }
  return write_queued(db, rec, in.embedding);
}

std::string record_text(VexlorDB& db, const RecordInput& in) {
  log_record("record_text_with_idempotency", in);
  check_scalars("record_text", in);
  AdmittedRecord rec;
  if (auto replay = admit(db, in, PayloadApi::RecordText, rec)) return *replay;
  // No lock is held while the embedder runs; the vector is written only
  // under the search state it was made with.
  while (true) {
    std::shared_ptr<const SearchState> before = db.search_state();
    if (!before->embedder) throw VexlorDbError::NoEmbedder();
    std::vector<float> vector;
    try {
      vector = before->embedder->embed(rec.text);
    } catch (const EmbedderError& e) {
      throw VexlorDbError::Inference(e.what());
    }
    check_vector("record_text", before->provenance.dim(), vector);
    std::optional<SyncWriteGuard> slot = db.write_router().try_enter_sync_writer();
    if (!slot) return write_queued(db, rec, {});
    std::shared_ptr<const SearchState> now = db.search_state();
    if (now->generation == before->generation &&
        now->embedder_fingerprint == before->embedder_fingerprint) {
      return write_synchronously(db, now, rec, vector);
    }
    LOG_INFO("vexlordb::engine", "record_text: SearchState advanced mid-embed, retrying",
             {{"gen_pre", std::to_string(before->generation)},
              {"gen_post", std::to_string(now->generation)}});
  }
}

}  // namespace vexlordb::memories
