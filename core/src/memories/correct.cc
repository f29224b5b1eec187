#include "memories/correct.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "base/compression.h"
#include "base/ids.h"
#include "base/json_nesting.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"
#include "claims/graph_links.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/reservation.h"
#include "engine/sealed_records.h"
#include "engine/statement_readings.h"
#include "engine/subsystems.h"
#include "memories/history.h"
#include "memories/lifecycle_log.h"
#include "memories/memory.h"
#include "memories/provenance.h"
#include "memories/summary_serving.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kCorrectTarget = "vexlordb::engine::lifecycle";
constexpr std::string_view kOp = "correct";

// A vector the caller computed, with the search generation it used.
struct CallerEmbedding {
  std::vector<float> vector;
  uint64_t generation = 0;
};

// The row as stored when the correction's transaction read it.
struct StoredRow {
  std::string text;      // sealed when encryption is on
  std::string metadata;  // likewise
  double importance = 0;
  double valence = 0;
  std::optional<Blob> embedding;  // only read by the text path
  std::optional<std::string> embedding_model;
  bool cold = false;  // storage_tier 'cold'; only read by the text path
};

// The NotFound error of a correction of `rid`, which is not active: its
// status names what became of it ("forgotten", "consolidated into <rid>").
// `during` tells that it was active when the correction began.
VexlorDbError not_active(std::string_view rid, std::string_view status,
                         const std::optional<std::string>& consolidated_into, bool during) {
  std::string state = status == "tombstoned" ? std::string("forgotten")
                      : status == "consolidated"
                          ? (consolidated_into ? str_cat("consolidated into ", *consolidated_into)
                                               : std::string("consolidated"))
                          : str_cat("status '", status, "'");
  return VexlorDbError::NotFound(str_cat("memory ", rid, " is no longer active (", state,
                                         during ? " during correction" : "", ")"));
}

// not_active for a record that stopped being active after the correction
// began: its status is read again on `conn`.
VexlorDbError stopped_being_active(Connection& conn, std::string_view rid) {
  Statement st =
      conn.prepare("SELECT consolidation_status, consolidated_into FROM memories WHERE rid = ?1");
  st.bind(1, rid);
  if (!st.step()) return VexlorDbError::NotFound(str_cat("memory: ", rid));
  return not_active(rid, st.checked_text(0), st.checked_opt_text(1), /*during=*/true);
}

// The text a correction's revision keeps as the memory's before it, in its
// stored form: a summary's is the text it was written with until a
// correction gives it one (summary_written_text), whatever its forgotten
// sources leave it serving.
std::string prior_stored_text(VexlorDB& db, Connection& conn, std::string_view rid,
                              const std::string& stored) {
  const std::optional<std::string> written = summary_written_text(db, conn, rid);
  return written ? encrypt_text(db.encryption(), *written) : stored;
}

// Checks what a correction asks for and returns the trimmed reason; no
// state is read before these checks pass.
std::string checked_reason(const Correction& change) {
  std::string reason(trim_unicode_space(change.reason));
  if (reason.empty()) {
    throw VexlorDbError::InvalidInput(
        "correct: `reason` is required and must be non-empty; the audit trail is load-bearing");
  }
  if (!change.new_text && !change.metadata_merge && !change.new_importance &&
      !change.new_valence) {
    throw VexlorDbError::InvalidInput(
        "correct: at least one of `new_text` / `metadata_merge` / `new_importance` / "
        "`new_valence` must be supplied; a correction with no changes is a no-op");
  }
  if (change.new_importance && !std::isfinite(*change.new_importance)) {
    throw VexlorDbError::InvalidScalar(kOp, "new_importance", *change.new_importance);
  }
  if (change.new_valence && !std::isfinite(*change.new_valence)) {
    throw VexlorDbError::InvalidScalar(kOp, "new_valence", *change.new_valence);
  }
  return reason;
}

// How a correction reads the stored metadata: one that gives new metadata
// (a merge) replaces it, and repairs it when it is damage.
StoredMetadata metadata_use(const Correction& change) {
  return change.metadata_merge ? StoredMetadata::kReplaced : StoredMetadata::kRead;
}

StoredRow read_active_row(Connection& conn, std::string_view rid, bool with_embedding,
                          StoredMetadata metadata) {
  Statement st = conn.prepare(
      with_embedding
          ? "SELECT text, metadata, importance, valence, embedding, embedding_model, "
            "storage_tier = 'cold' FROM memories WHERE rid = ?1 AND consolidation_status = "
            "'active'"
          : "SELECT text, metadata, importance, valence FROM memories WHERE rid = ?1 AND "
            "consolidation_status = 'active'");
  st.bind(1, rid);
  if (!st.step()) throw stopped_being_active(conn, rid);
  StoredRow row;
  row.text = st.checked_text(0);
  // Metadata a merge replaces is read as stored when it is text, UTF-8 or
  // not (revision_metadata says what the revision keeps of it).
  row.metadata = metadata == StoredMetadata::kReplaced && st.column_type(1) == SQLITE_TEXT
                     ? std::string(st.column_text_view(1))
                     : st.checked_text(1);
  row.importance = st.checked_double(2);
  row.valence = st.checked_double(3);
  if (with_embedding) {
    row.embedding = st.column_opt_blob(4);
    row.embedding_model = st.checked_opt_text(5);
    row.cold = st.column_int64(6) != 0;
  }
  return row;
}

// Stored metadata opened and parsed; text that is not JSON (or not UTF-8,
// or nests deeper than a read goes) reads as null, which a merge replaces.
nlohmann::json current_metadata(const EncryptionProvider* enc, std::string_view rid,
                                const std::string& stored) {
  return parse_metadata_to_replace(open_record_text(enc, rid, "metadata", stored));
}

// Top-level keys of `merge` set on an object; anything else replaces.
nlohmann::json merged_metadata(const nlohmann::json& current, const nlohmann::json& merge) {
  if (!current.is_object() || !merge.is_object()) return merge;
  nlohmann::json out = current;
  for (const auto& [key, value] : merge.items()) out[key] = value;
  return out;
}

// What a correction writes into the metadata column: the stored text itself
// when no merge was asked (even when it is not JSON), otherwise the merged
// value serialised and sealed. Also returns the value the provenance gate
// judges.
struct MetadataWrite {
  std::string stored;
  nlohmann::json gated;
};

MetadataWrite metadata_write(const EncryptionProvider* enc, std::string_view rid,
                             const std::string& stored,
                             const std::optional<nlohmann::json>& merge) {
  nlohmann::json current = current_metadata(enc, rid, stored);
  if (!merge) return {stored, std::move(current)};
  nlohmann::json merged = merged_metadata(current, *merge);
  return {encrypt_text(enc, payload_text(merged)), std::move(merged)};
}

// What a revision keeps of the metadata a correction replaces: the stored
// value, unless history could not read it back (a text that is not UTF-8,
// or nests deeper than a read goes: damage a merge repairs), which it keeps
// as the empty object history gives for stored metadata that is not JSON.
std::string revision_metadata(const EncryptionProvider* enc, std::string_view rid,
                              const std::string& stored, StoredMetadata use) {
  if (use != StoredMetadata::kReplaced) return stored;
  const std::string opened = open_record_text(enc, rid, "metadata", stored);
  if (!invalid_utf8_offset(opened) && json_text_depth(opened) <= kJsonReadDepth) return stored;
  return encrypt_text(enc, "{}");
}

GateVerdict gate(VexlorDB& db, std::string_view source, const nlohmann::json& metadata) {
  // The engine-level gate counts flagged writes at once; a correction counts
  // its flag only once it has committed.
  return gate_provenance(db.provenance_gate_mode(), source, metadata);
}

int64_t next_revision_num(Connection& conn, std::string_view rid) {
  try {
    Statement st = conn.prepare(
        "SELECT COALESCE(MAX(revision_num), 0) + 1 FROM record_revisions WHERE rid = ?1");
    st.bind(1, rid);
    if (st.step()) return st.checked_int64(0);
  } catch (const VexlorDbError&) {
    // Numbering falls back to 1; a clash with an existing revision 1 then
    // fails the insert on the (rid, revision_num) key.
  }
  return 1;
}

// The payload members every correction writes. With encryption on, the
// text, the metadata merge and the reason are sealed: the operation log
// never holds a memory's content or a user's words in the clear.
nlohmann::json base_payload(const EncryptionProvider* enc, std::string_view rid,
                            const Correction& change, const std::string& reason, double applied_at,
                            int64_t revision_num) {
  nlohmann::json p = nlohmann::json::object();
  p["applied_at"] = applied_at;
  p["metadata_merge"] = change.metadata_merge ? *change.metadata_merge : nlohmann::json();
  p["new_importance"] = change.new_importance ? nlohmann::json(*change.new_importance) : nullptr;
  p["new_valence"] = change.new_valence ? nlohmann::json(*change.new_valence) : nullptr;
  p["new_text"] = change.new_text ? nlohmann::json(*change.new_text) : nlohmann::json();
  p["reason"] = reason;
  p["revision_num"] = revision_num;
  p["rid"] = std::string(rid);
  seal_payload(enc, p, {"metadata_merge", "new_text", "reason"});
  return p;
}

// Logs the correction as entry `op_id`; its revision takes the entry's clock
// value, as on every database the entry reaches.
void log_correct_op(VexlorDB& db, Connection& conn, std::string_view rid, const std::string& op_id,
                    const nlohmann::json& payload, const std::optional<Blob>& embedding_hash,
                    const std::optional<Blob>& embedding, uint64_t generation) {
  db.log_op_in_tx(conn, "correct", std::string(rid), payload, embedding_hash, embedding,
                  static_cast<int64_t>(generation), op_id);
  conn.execute(
      "UPDATE record_revisions SET hlc = (SELECT hlc FROM oplog WHERE op_id = ?1) WHERE "
      "revision_id = ?2",
      op_id, revision_id_of(op_id));
}

// Scoring inputs follow the committed row. Called under the writer.
void update_cached_scores(VexlorDB& db, std::string_view rid, double importance, double valence,
                          double last_access) {
  db.scoring_cache().with_write([&](ScoringWriter& rows) {
    rows.update(std::string(rid), [&](ScoringRow& row) {
      row.importance = importance;
      row.valence = valence;
      row.last_access = last_access;
    });
  });
}

void check_vector(std::span<const float> vector, uint64_t dim) {
  if (vector.size() != dim) {
    throw VexlorDbError::InvalidEmbedding(
        kOp, str_cat("dimension mismatch: expected ", dim, ", got ", vector.size()));
  }
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      throw VexlorDbError::InvalidEmbedding(
          kOp, str_cat("non-finite element ", format_f64(vector[i]), " at index ", i));
    }
  }
}

// The prior vector's BLAKE3 hash, from the stored (possibly sealed or
// compressed) blob.
Blob prior_embedding_hash(const EncryptionProvider* enc, std::string_view rid,
                          const Blob& stored) {
  const std::vector<float> prior = open_record_embedding(enc, rid, stored);
  const auto hash = VexlorDB::embedding_hash(prior);
  return Blob(hash.begin(), hash.end());
}

// The in-place path: the text is unchanged, so the stored vector stays.
// None when the stored text changed since the caller looked (the text path
// must run instead); nothing was written then.
std::optional<CorrectionResult> correct_in_place(VexlorDB& db, std::string_view rid,
                                                 const Memory& record, const Correction& change,
                                                 const std::string& reason) {
  const EncryptionProvider* enc = db.encryption();
  const double now = now_secs();
  const auto hlc = db.tick_hlc().to_bytes();
  const std::string op_id = new_id();
  const std::string revision_id = revision_id_of(op_id);
  const uint64_t generation = db.search_state()->generation;

  int64_t revision_num = 0;
  {
    WriteScope scope = db.begin_write();
    PublicationWindow window(db);
    Connection& conn = scope.conn();
    const StoredRow prior =
        read_active_row(conn, rid, /*with_embedding=*/false, metadata_use(change));
    std::string stored_text = prior.text;
    if (change.new_text) {
      if (open_record_text(enc, rid, "text", prior.text) != *change.new_text) {
        return std::nullopt;
      }
      stored_text = encrypt_text(enc, *change.new_text);
    }
    const double importance = change.new_importance.value_or(prior.importance);
    const double valence = change.new_valence.value_or(prior.valence);
    const MetadataWrite metadata =
        metadata_write(enc, rid, prior.metadata, change.metadata_merge);
    const GateVerdict verdict = gate(db, record.source, metadata.gated);

    revision_num = next_revision_num(conn, rid);
    conn.execute(
        "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, "
        "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        revision_id, rid, revision_num, prior_stored_text(db, conn, rid, prior.text),
        revision_metadata(enc, rid, prior.metadata, metadata_use(change)), prior.importance,
        prior.valence, encrypt_text(enc, reason), now, std::span<const uint8_t>(hlc),
        db.actor_id());
    conn.execute(
        "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
        "last_access = ?5 WHERE rid = ?6",
        stored_text, metadata.stored, importance, valence, now, rid);
    // Sealed anew, the same text is another stored text: read it again.
    if (change.new_text) readings::write_readings_of_text_in_tx(conn, enc, rid, *change.new_text);
    log_correct_op(db, conn, rid, op_id,
                   base_payload(enc, rid, change, reason, now, revision_num), std::nullopt,
                   std::nullopt, generation);
    // A summary given the text it has is now the user's: what it serves
    // follows from that text.
    SummaryEffects summaries;
    if (change.new_text) settle_summaries_from(db, conn, rid, summaries);
    scope.commit();

    if (verdict == GateVerdict::Flagged) db.provenance_flagged_counter().fetch_add(1);
    update_cached_scores(db, rid, importance, valence, now);
    publish_summary_effects(db, summaries);
  }
  subsystems::note_caller_used(db, rid);
  return CorrectionResult{std::string(rid), std::string(rid), false, revision_num};
}

// The text path: a new vector, written with the row and published after
// the commit.
CorrectionResult correct_with_reembed(VexlorDB& db, std::string_view rid, const Memory& record,
                                      const Correction& change, const std::string& reason,
                                      const std::optional<CallerEmbedding>& caller) {
  const EncryptionProvider* enc = db.encryption();
  const std::string& new_text = *change.new_text;
  const std::string ns = record.namespace_;

  // Embed against a snapshot, then confirm inside the writer gate that the
  // snapshot is still current: a re-embedding cutover closes the gate and
  // waits for the writers inside it, so it cannot interleave with the write.
  std::shared_ptr<const SearchState> state;
  std::vector<float> vector;
  std::optional<SyncWriteGuard> admitted;
  for (;;) {
    std::shared_ptr<const SearchState> pre = db.search_state();
    if (caller) {
      if (caller->generation != pre->generation) {
        throw VexlorDbError::CorrectionDeferredDuringReembed(rid);
      }
      vector = caller->vector;
    } else {
      if (!pre->embedder) throw VexlorDbError::NoEmbedder();
      std::shared_ptr<Embedder> embedder = pre->embedder;
      try {
        vector = embedder->embed(new_text);
      } catch (const EmbedderError& e) {
        throw VexlorDbError::Inference(e.what());
      }
    }
    check_vector(vector, pre->provenance.dim());
    std::optional<SyncWriteGuard> entered = db.write_router().try_enter_sync_writer();
    if (!entered) throw VexlorDbError::CorrectionDeferredDuringReembed(rid);
    std::shared_ptr<const SearchState> post = db.search_state();
    if (post->generation == pre->generation &&
        post->embedder_fingerprint == pre->embedder_fingerprint) {
      admitted.emplace(std::move(*entered));
      state = std::move(post);
      break;
    }
    entered.reset();  // leave the gate before embedding again
    if (caller) throw VexlorDbError::CorrectionDeferredDuringReembed(rid);
    LOG_INFO(kCorrectTarget,
             "correct(): the search index changed (another embedder or generation) while the new "
             "text was embedded; embedding it again",
             {{"gen_pre", std::to_string(pre->generation)},
              {"gen_post", std::to_string(post->generation)}});
  }

  const std::optional<std::string> model = state->embedder_name;
  const double now = now_secs();
  const auto hlc = db.tick_hlc().to_bytes();
  const std::string op_id = new_id();
  const std::string revision_id = revision_id_of(op_id);
  const Blob stored_embedding = encrypt_embedding(enc, serialize_f32(vector));
  const auto new_hash = VexlorDB::embedding_hash(vector);
  const Blob new_hash_blob(new_hash.begin(), new_hash.end());

  int64_t revision_num = 0;
  bool left_recall = false;  // a summary whose new text holds a forgotten source's words
  {
    WriteScope scope = db.begin_write();
    PublicationWindow window(db);
    Connection& conn = scope.conn();
    const uint64_t seq = db.next_delta_seq();
    if (!state->delta->append_inner(rid, vector, seq, /*published=*/false)) {
      throw VexlorDbError::InvalidInput(str_cat("freshly minted seq ", seq, " for rid ", rid,
                                                " already present in the delta — engine "
                                                "invariant violation"));
    }
    // Declared after the window: a failure withdraws the hidden entry
    // before the sequence turns even again.
    ReservationGuard reservation(state->delta, std::string(rid), seq);
    GateVerdict verdict = GateVerdict::Passed;
    SummaryEffects summaries;
    double importance = 0;
    double valence = 0;
    bool cold = false;
    {
      const StoredRow prior =
          read_active_row(conn, rid, /*with_embedding=*/true, metadata_use(change));
      // A record of the cold tier stays there: its new vector is stored in
      // the cold encoding and kept out of the index, like every cold one.
      cold = prior.cold;
      const Blob row_embedding =
          cold ? encrypt_embedding(enc, compress_embedding(vector)) : stored_embedding;
      const std::optional<Blob> prior_hash =
          prior.embedding ? std::optional<Blob>(prior_embedding_hash(enc, rid, *prior.embedding))
                          : std::nullopt;
      importance = change.new_importance.value_or(prior.importance);
      valence = change.new_valence.value_or(prior.valence);
      const MetadataWrite metadata =
          metadata_write(enc, rid, prior.metadata, change.metadata_merge);
      verdict = gate(db, record.source, metadata.gated);
      const std::string stored_text = encrypt_text(enc, new_text);

      revision_num = next_revision_num(conn, rid);
      conn.execute(
          "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, "
          "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, "
          "origin_actor, prior_embedding_model, prior_embedding_hash) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
          revision_id, rid, revision_num, prior_stored_text(db, conn, rid, prior.text),
          revision_metadata(enc, rid, prior.metadata, metadata_use(change)), prior.importance,
          prior.valence, encrypt_text(enc, reason), now, std::span<const uint8_t>(hlc),
          db.actor_id(), prior.embedding_model, prior_hash);
      keep_recorded_vector(conn, enc, rid);
      conn.execute(
          "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
          "embedding = ?5, embedding_generation = ?6, embedding_model = ?7, embedding_new = "
          "NULL, embedding_new_model = NULL, updated_at = ?8, last_access = ?8 WHERE rid = ?9",
          stored_text, metadata.stored, importance, valence, row_embedding,
          static_cast<int64_t>(state->generation), model, now, rid);
      claims::drop_stale_memory_entity_links_in_tx(conn, rid, new_text);
      readings::write_readings_of_text_in_tx(conn, enc, rid, new_text);

      nlohmann::json payload = base_payload(enc, rid, change, reason, now, revision_num);
      payload["reembedded"] = true;
      payload["embedding_model"] = model ? nlohmann::json(*model) : nullptr;
      payload["prior_embedding_model"] =
          prior.embedding_model ? nlohmann::json(*prior.embedding_model) : nullptr;
      payload["prior_embedding_hash"] =
          prior_hash ? nlohmann::json(hex_lower(*prior_hash)) : nullptr;
      log_correct_op(db, conn, rid, op_id, payload, new_hash_blob, stored_embedding,
                     state->generation);
      // A summary's text is now the user's: what it serves follows from it.
      settle_summaries_from(db, conn, rid, summaries);
      scope.commit();
    }
    if (!cold) {
      reservation.mark_committed();
      reservation.publish();
    }  // else the guard withdraws the hidden entry
    if (verdict == GateVerdict::Flagged) db.provenance_flagged_counter().fetch_add(1);
    update_cached_scores(db, rid, importance, valence, now);
    if (!cold) db.bump_visible_seq(ns, seq);
    left_recall = std::any_of(summaries.removals.begin(), summaries.removals.end(),
                              [&](const SummaryEffects::Removal& r) { return r.rid == rid; });
    publish_summary_effects(db, summaries);
  }
  admitted.reset();

  try {
    // One that left recall stays out of the graph.
    if (!left_recall) claims::resync_memory_graph_links_after_correction(db, rid);
  } catch (const VexlorDbError& e) {
    LOG_WARN(kCorrectTarget, "graph-index resync after correction failed; stale entity links until reload",
             {{"rid", std::string(rid)}, {"error", e.message()}});
  }
  subsystems::note_caller_used(db, rid);
  return CorrectionResult{std::string(rid), std::string(rid), false, revision_num};
}

CorrectionResult correct_impl(VexlorDB& db, std::string_view rid, const Correction& change,
                              const std::optional<CallerEmbedding>& caller) {
  const std::string reason = checked_reason(change);
  // A correction that gives new metadata repairs stored metadata that is
  // damage; any other damage of the memory refuses it, naming the damage.
  std::optional<Memory> record = get_untracked(db, rid, metadata_use(change));
  if (!record) throw VexlorDbError::NotFound(str_cat("memory: ", rid));
  // A record that is not active cannot be corrected; say so before any
  // embedding work.
  if (record->consolidation_status != "active") {
    throw not_active(rid, record->consolidation_status, record->consolidated_into,
                     /*during=*/false);
  }
  if (change.new_text && *change.new_text != record->text) {
    return correct_with_reembed(db, rid, *record, change, reason, caller);
  }
  if (std::optional<CorrectionResult> done = correct_in_place(db, rid, *record, change, reason)) {
    return *done;
  }
  // Another writer changed the text after the first read.
  return correct_with_reembed(db, rid, *record, change, reason, caller);
}

}  // namespace

CorrectionResult correct(VexlorDB& db, std::string_view rid, const Correction& change) {
  LOG_INFO(kCorrectTarget, "correct",
           {{"rid", std::string(rid)},
            {"new_text", redacted(change.new_text)},
            {"metadata_merge",
             change.metadata_merge ? redacted(std::string_view(change.metadata_merge->dump(
                                         -1, ' ', false, nlohmann::json::error_handler_t::replace)))
                                   : std::string("none")},
            {"new_importance", change.new_importance ? format_f64(*change.new_importance) : "none"},
            {"new_valence", change.new_valence ? format_f64(*change.new_valence) : "none"},
            {"reason", redacted(std::string_view(change.reason))}});
  return correct_impl(db, rid, change, std::nullopt);
}

CorrectionResult correct_with_embedding(VexlorDB& db, std::string_view rid,
                                        const Correction& change, std::vector<float> vector,
                                        uint64_t generation) {
  return correct_impl(db, rid, change, CallerEmbedding{std::move(vector), generation});
}

void keep_recorded_vector(Connection& conn, const EncryptionProvider* enc, std::string_view rid) {
  Statement row = conn.prepare(
      "SELECT embedding, embedding_generation FROM memories WHERE rid = ?1 AND embedding IS NOT "
      "NULL");
  row.bind(1, rid);
  if (!row.step()) return;
  const Blob stored = row.column_blob(0);
  const std::optional<int64_t> generation =
      row.is_null(1) ? std::nullopt : std::optional(row.column_int64(1));
  std::array<uint8_t, 32> hash{};
  try {
    hash = VexlorDB::embedding_hash(open_record_embedding(enc, rid, stored));
  } catch (const VexlorDbError&) {
    return;
  }
  conn.execute(
      "UPDATE oplog SET embedding = ?1, applied_generation = ?2 WHERE target_rid = ?3 AND op_type "
      "IN ('record', 'record_with_rid', 'consolidate') AND applied = 1 AND embedding IS NULL AND "
      "embedding_hash = ?4",
      std::span<const uint8_t>(stored), generation, rid, std::span<const uint8_t>(hash));
}

}  // namespace vexlordb::memories
