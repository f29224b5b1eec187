#include "memories/artifact_repair.h"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/reservation.h"
#include "engine/sealed_records.h"
#include "memories/sanitize.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kRepairTarget = "vexlordb::audit::repair";

// How many times the embed phase runs again when the search state moved on
// while it embedded, before the rows are left for a later pass.
constexpr int kMaxEmbedRounds = 3;

// One row with an artifact, scheduled for rewriting.
struct PendingRepair {
  std::string rid;
  std::string namespace_;
  bool cold = false;         // the tier the scan read
  std::string old_stored;    // the text as stored and scanned
  std::string cleaned;       // in the clear
  std::string new_stored;    // sealed when encryption is on
  uint64_t stripped = 0;
  std::vector<float> vector;  // of `cleaned`, under the recorded state
};

struct ScannedRow {
  std::string rid;
  std::string stored_text;
  std::string namespace_;
  bool cold = false;
};

// Every marker an artifact is found by holds one of these (sanitize.h), so
// on a database in the clear only rows holding one are read.
constexpr const char* kArtifactPrefilter =
    " AND (instr(text, '<parameter') > 0 OR instr(text, 'invoke') > 0 OR instr(text, "
    "'function_calls>') > 0)";

// The live rows: their count, and those whose text may hold an artifact.
uint64_t scan_rows(VexlorDB& db, std::vector<ScannedRow>& rows) {
  const bool sealed = db.is_encrypted();
  ConnectionGuard conn = db.reader();
  Statement count = conn->prepare(
      "SELECT COUNT(*) FROM memories WHERE consolidation_status IN ('active', 'consolidated')");
  count.step();
  const auto scanned = static_cast<uint64_t>(count.checked_int64(0));
  Statement st = conn->prepare(str_cat(
      "SELECT rid, text, namespace, storage_tier = 'cold' FROM memories WHERE "
      "consolidation_status IN ('active', 'consolidated')",
      sealed ? "" : kArtifactPrefilter, " ORDER BY rid"));
  while (st.step()) {
    const std::optional<std::string> rid = intact_rid(st, 0);
    if (!rid) continue;
    std::optional<ScannedRow> row = unless_damaged(*rid, [&] {
      return ScannedRow{*rid, st.checked_text(1), st.checked_text(2), st.checked_int64(3) != 0};
    });
    if (row) rows.push_back(std::move(*row));
  }
  return scanned;
}

bool same_state(const SearchState& a, const SearchState& b) {
  return a.generation == b.generation && a.embedder_fingerprint == b.embedder_fingerprint;
}

// Embeds every pending row's cleaned text with `state`'s embedder; a row
// that fails is listed and dropped.
void embed_all(const SearchState& state, std::vector<PendingRepair>& pending,
               RepairReport& report) {
  std::vector<PendingRepair> kept;
  kept.reserve(pending.size());
  for (PendingRepair& p : pending) {
    try {
      if (!state.embedder) throw VexlorDbError::NoEmbedder();
      try {
        p.vector = state.embedder->embed(p.cleaned);
      } catch (const EmbedderError& e) {
        throw VexlorDbError::Inference(e.what());
      }
      if (p.vector.size() != state.provenance.dim()) {
        throw VexlorDbError::DimensionMismatch(state.provenance.dim(), p.vector.size());
      }
      for (float x : p.vector) {
        if (!std::isfinite(x)) {
          throw VexlorDbError::InvalidEmbedding("repair_tool_call_artifacts",
                                                "the embedder returned a non-finite element");
        }
      }
    } catch (const VexlorDbError& e) {
      report.errors.push_back(RepairError{p.rid, str_cat("re-embed failed: ", e.message())});
      continue;
    }
    kept.push_back(std::move(p));
  }
  pending = std::move(kept);
}

// The write phase under the write gate and the writer; see the header.
void write_repairs(VexlorDB& db, const std::shared_ptr<const SearchState>& state,
                   std::vector<PendingRepair>& pending, RepairReport& report) {
  const EncryptionProvider* enc = db.encryption();
  const double now = now_secs();
  const auto generation = static_cast<int64_t>(state->generation);
  const std::optional<std::string>& model = state->embedder_name;

  // Stored forms, made before the writer is taken.
  std::vector<Blob> blobs;
  blobs.reserve(pending.size());
  for (const PendingRepair& p : pending) {
    blobs.push_back(p.cold ? encrypt_embedding(enc, compress_embedding(p.vector))
                           : encrypt_embedding(enc, serialize_f32(p.vector)));
  }

  std::vector<std::pair<size_t, uint64_t>> published;  // (pending index, delta seq)
  BatchReservationGuard staged(state->delta, pending.size());
  WriteScope scope = db.begin_write();
  PublicationWindow window(db);
  Connection& conn = scope.conn();
  // The audit table is made here, not with the schema: it is named with its
  // schema, so that a temporary table a host made under its name before it
  // existed (engine/host_sql.h) does not receive the audit.
  conn.execute(
      "CREATE TABLE IF NOT EXISTS main.artifact_repair_audit (id INTEGER PRIMARY KEY "
      "AUTOINCREMENT, "
      "rid TEXT NOT NULL, original_text TEXT NOT NULL, cleaned_text TEXT NOT NULL, "
      "stripped_bytes INTEGER NOT NULL, repaired_at REAL NOT NULL)");
  Statement update = conn.prepare(
      "UPDATE memories SET text = ?1, embedding = ?2, embedding_generation = ?3, "
      "embedding_model = ?4, embedding_new = NULL, embedding_new_model = NULL, updated_at = ?5 "
      "WHERE rid = ?6 AND text = ?7 AND consolidation_status IN ('active', 'consolidated') AND "
      "storage_tier = ?8");
  Statement audit = conn.prepare(
      "INSERT INTO main.artifact_repair_audit (rid, original_text, cleaned_text, stripped_bytes, "
      "repaired_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  uint64_t repaired = 0;
  uint64_t stripped = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    const PendingRepair& p = pending[i];
    update.bind_all(p.new_stored, std::span<const uint8_t>(blobs[i]), generation, model, now, p.rid,
                    p.old_stored, p.cold ? "cold" : "hot");
    const int64_t changed = update.run();
    update.reset();
    if (changed == 0) {
      ++report.skipped_concurrent_modification;
      continue;
    }
    audit.bind_all(p.rid, p.old_stored, p.new_stored, static_cast<int64_t>(p.stripped), now);
    audit.run();
    audit.reset();
    if (!p.cold) {
      const uint64_t seq = db.next_delta_seq();
      staged.reserve(p.rid, p.vector, seq);
      published.emplace_back(i, seq);
    }
    ++repaired;
    stripped += p.stripped;
  }
  scope.commit();
  staged.mark_committed();
  staged.complete();
  for (const auto& [i, seq] : published) db.bump_visible_seq(pending[i].namespace_, seq);
  report.repaired += repaired;
  report.stripped_bytes += stripped;
}

}  // namespace

std::string RepairReport::to_json() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["scanned"] = scanned;
  j["artifacts_found"] = artifacts_found;
  j["repaired"] = repaired;
  j["skipped_concurrent_modification"] = skipped_concurrent_modification;
  j["stripped_bytes"] = stripped_bytes;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RepairError& e : errors) {
    nlohmann::ordered_json item;
    item["rid"] = e.rid;
    item["message"] = e.message;
    list.push_back(std::move(item));
  }
  j["errors"] = std::move(list);
  j["sample_rids"] = sample_rids;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RepairReport repair_tool_call_artifacts(VexlorDB& db, bool dry_run) {
  RepairReport report;
  report.dry_run = dry_run;
  std::shared_ptr<const SearchState> state = db.search_state();
  if (!dry_run && !state->embedder) throw VexlorDbError::NoEmbedder();
  const EncryptionProvider* enc = db.encryption();

  std::vector<ScannedRow> rows;
  report.scanned = scan_rows(db, rows);

  std::vector<PendingRepair> pending;
  for (ScannedRow& row : rows) {
    std::string text;
    try {
      text = open_record_text(enc, row.rid, "text", row.stored_text);
    } catch (const VexlorDbError& e) {
      if (!is_damage(e)) throw;
      log_damaged_record(row.rid, e);
      report.errors.push_back(RepairError{row.rid, str_cat("decrypt failed: ", e.message())});
      continue;
    }
    if (!sanitize::artifact_cut_index(text)) continue;
    ++report.artifacts_found;
    const size_t before = text.size();
    std::string cleaned = sanitize::sanitize_tool_call_artifacts(std::move(text));
    const uint64_t stripped = before > cleaned.size() ? before - cleaned.size() : 0;
    if (report.sample_rids.size() < kRepairSampleSize) report.sample_rids.push_back(row.rid);
    if (dry_run) {
      report.stripped_bytes += stripped;
      continue;
    }
    PendingRepair p;
    try {
      p.new_stored = encrypt_text(enc, cleaned);
    } catch (const VexlorDbError& e) {
      report.errors.push_back(RepairError{row.rid, str_cat("encrypt text failed: ", e.message())});
      continue;
    }
    p.rid = std::move(row.rid);
    p.namespace_ = std::move(row.namespace_);
    p.cold = row.cold;
    p.old_stored = std::move(row.stored_text);
    p.cleaned = std::move(cleaned);
    p.stripped = stripped;
    pending.push_back(std::move(p));
  }
  if (dry_run || pending.empty()) return report;

  // Embed against a snapshot, then confirm inside the write gate that the
  // snapshot is still current: a re-embedding cutover closes the gate and
  // waits for the writers inside it, so it cannot interleave with the write.
  std::optional<SyncWriteGuard> admitted;
  for (int round = 1;; ++round) {
    embed_all(*state, pending, report);
    if (pending.empty()) break;
    std::optional<SyncWriteGuard> entered = db.write_router().try_enter_sync_writer();
    std::shared_ptr<const SearchState> current = db.search_state();
    if (entered && same_state(*current, *state)) {
      admitted.emplace(std::move(*entered));
      break;
    }
    const bool gate_open = entered.has_value();
    entered.reset();  // leave the gate before embedding again
    if (!gate_open || round >= kMaxEmbedRounds || !current->embedder) {
      // A cutover in progress, or an embedder that keeps changing: the rows
      // are left for a later pass.
      report.skipped_concurrent_modification += pending.size();
      pending.clear();
      break;
    }
    state = std::move(current);
  }
  if (!pending.empty()) write_repairs(db, state, pending, report);
  admitted.reset();

  LOG_INFO(kRepairTarget, "corpus tool-call artifact repair complete",
           {{"scanned", std::to_string(report.scanned)},
            {"artifacts_found", std::to_string(report.artifacts_found)},
            {"repaired", std::to_string(report.repaired)},
            {"skipped_concurrent", std::to_string(report.skipped_concurrent_modification)},
            {"stripped_bytes", std::to_string(report.stripped_bytes)},
            {"errors", std::to_string(report.errors.size())}});
  return report;
}

}  // namespace vexlordb::memories
