#include "memories/record.h"

#include "base/log.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/idempotency.h"
#include "memories/importance.h"
#include "memories/write_pipeline.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kRecordLogTarget = "vexlordb::engine::record";

// The write's event. Texts, metadata and keys are content: they appear as
// lengths and short digests only.
void log_record(std::string_view name, const RecordInput& in) {
  if (!log_enabled(LogLevel::Info)) return;
  const std::string metadata = in.metadata.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  log_event(LogLevel::Info, kRecordLogTarget, name,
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

// Admission after the operation's own vector and scalar checks. Returns
// the earlier write's rid when a committed claim holds a keyed write's key
// with the same payload (probed once more when the write is staged, under
// the writer).
std::optional<std::string> admit(VexlorDB& db, const RecordInput& in, PayloadApi api,
                                 Admission& out) {
  out = admit_record(db, in, api);
  if (api == PayloadApi::RecordText) db.stamp_embedder_identity_once();
  if (!out.digest) return std::nullopt;
  ConnectionGuard c = db.writer();
  return idempotency::probe_committed_claim(*c, db.encryption(), db.actor_id(), out.namespace_,
                                            *in.idempotency_key, *out.digest);
}

// Writes one record through the pipeline: synchronously with `vector`
// under `state`, or queued (route kQueued; `vector` is the caller's, if
// any, kept for the drain).
std::string write_one(VexlorDB& db, std::shared_ptr<const SearchState> state, StageRoute route,
                      const RecordInput& in, const Admission& a, std::vector<float> vector) {
  PreparedRecord rec = prepare_record(db, in, a, std::move(vector));
  // An unkeyed write is refused before the writer is taken when the drain
  // is too far behind; the stage checks again under it.
  if (!rec.idempotency_key) check_pending_backlog(db);
  RecordStage stage(db, std::move(state), route);
  WriteScope scope = db.begin_write();
  std::string rid = std::move(stage.stage(scope.conn(), std::span(&rec, 1)).front());
  scope.commit();
  stage.publish();
  return rid;
}

}  // namespace

std::string record(VexlorDB& db, const RecordInput& in) {
  log_record(in.idempotency_key ? "record_with_idempotency" : "record", in);
  check_vector("record", db.embedding_dim(), in.embedding);
  check_scalars("record", in);
  Admission a;
  if (auto replay = admit(db, in, PayloadApi::Record, a)) return *replay;
  if (std::optional<SyncWriteGuard> slot = db.write_router().try_enter_sync_writer()) {
    return write_one(db, db.search_state(), StageRoute::kSync, in, a, in.embedding);
  }
  // The caller's vector travels with the queued entry, so that the entry
  // can materialise even when no engine embedder is attached by then.
  return write_one(db, db.search_state(), StageRoute::kQueued, in, a, in.embedding);
}

std::string record_text(VexlorDB& db, const RecordInput& in) {
  log_record("record_text_with_idempotency", in);
  check_scalars("record_text", in);
  Admission a;
  if (auto replay = admit(db, in, PayloadApi::RecordText, a)) return *replay;
  // No lock is held while the embedder runs; the vector is written only
  // under the search state it was made with.
  while (true) {
    std::shared_ptr<const SearchState> before = db.search_state();
    if (!before->embedder) throw VexlorDbError::NoEmbedder();
    std::vector<float> vector;
    try {
      vector = before->embedder->embed(a.text);
    } catch (const EmbedderError& e) {
      throw VexlorDbError::Inference(e.what());
    }
    check_vector("record_text", before->provenance.dim(), vector);
    std::optional<SyncWriteGuard> slot = db.write_router().try_enter_sync_writer();
    if (!slot) return write_one(db, db.search_state(), StageRoute::kQueued, in, a, {});
    std::shared_ptr<const SearchState> now = db.search_state();
    if (now->generation == before->generation &&
        now->embedder_fingerprint == before->embedder_fingerprint) {
      return write_one(db, std::move(now), StageRoute::kSync, in, a, std::move(vector));
    }
    LOG_INFO("vexlordb::engine",
             "record(): the search index changed (another embedder or generation) while the text "
             "was embedded; embedding it again",
             {{"gen_pre", std::to_string(before->generation)},
              {"gen_post", std::to_string(now->generation)}});
  }
}

}  // namespace vexlordb::memories
