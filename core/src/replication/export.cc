#include "replication/export.h"

#include <sqlite3.h>

#include "base/blake3.h"
#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/oplog_retention.h"
#include "engine/sealed_records.h"
#include "replication/vectors.h"

namespace vexlordb::replication {

namespace {

constexpr std::string_view kExportTarget = "vexlordb::replication";

// The entry's row, and for an entry that writes a memory (a record, a
// consolidation's summary) the memory's stored vector and the generation it
// was written under.
constexpr std::string_view kSelect =
    "SELECT o.rowid, o.op_id, o.op_type, o.timestamp, o.target_rid, o.payload, o.actor_id, "
    "o.hlc, o.embedding_hash, o.origin_actor, o.embedding, o.applied_generation, m.embedding, "
    "m.embedding_generation FROM oplog o LEFT JOIN memories m ON o.op_type IN ('record', "
    "'record_with_rid', 'consolidate') AND m.rid = o.target_rid WHERE o.hlc IS NOT NULL AND "
    "o.op_type NOT LIKE 'materialize\\_%' ESCAPE '\\'";

enum Col {
  kRowid,
  kOpId,
  kOpType,
  kTimestamp,
  kTargetRid,
  kPayload,
  kActorId,
  kHlc,
  kEmbeddingHash,
  kOriginActor,
  kEntryEmbedding,
  kEntryGeneration,
  kRowEmbedding,
  kRowGeneration,
};

// Where the export starts.
struct Cursor {
  std::optional<int64_t> after_rowid;       // continue after this place in the log
  std::optional<std::vector<uint8_t>> hlc;  // else: clock order after (hlc, op_id)
  std::optional<std::string> op_id;
  bool nothing = false;  // an op id alone this log does not hold
};

Cursor resolve_cursor(Connection& conn, const std::optional<std::vector<uint8_t>>& since_hlc,
                      const std::optional<std::string>& since_op_id) {
  Cursor c;
  if (since_op_id) {
    Statement st = conn.prepare("SELECT rowid FROM oplog WHERE op_id = ?1");
    st.bind(1, *since_op_id);
    if (st.step()) {
      c.after_rowid = st.column_int64(0);
      return c;
    }
    // A superseded reinforcement removed since: resume before its span.
    if (std::optional<int64_t> before =
            oplog_retention::resume_before_removed(conn, *since_op_id)) {
      c.after_rowid = *before;
      return c;
    }
    if (!since_hlc) {
      c.nothing = true;
      return c;
    }
  }
  c.hlc = since_hlc;
  c.op_id = since_hlc ? since_op_id : std::nullopt;
  return c;
}

// One page of rows after `after_rowid` (and the cursor's clock condition).
Statement page_statement(Connection& conn, const Cursor& cursor, std::optional<int64_t> after_rowid,
                         const std::optional<std::string>& exclude_actor, uint64_t limit) {
  std::string sql(kSelect);
  int param = 0;
  if (cursor.hlc) {
    sql += cursor.op_id ? " AND (o.hlc > ?1 OR (o.hlc = ?1 AND o.op_id > ?2))" : " AND o.hlc > ?1";
    param = cursor.op_id ? 2 : 1;
  }
  if (after_rowid) sql += str_cat(" AND o.rowid > ?", ++param);
  if (exclude_actor) sql += str_cat(" AND o.origin_actor != ?", ++param);
  sql += str_cat(" ORDER BY o.rowid LIMIT ?", ++param);
  Statement st = conn.prepare(sql);
  int i = 0;
  if (cursor.hlc) {
    st.bind(++i, std::span<const uint8_t>(*cursor.hlc));
    if (cursor.op_id) st.bind(++i, *cursor.op_id);
  }
  if (after_rowid) st.bind(++i, *after_rowid);
  if (exclude_actor) st.bind(++i, *exclude_actor);
  st.bind(++i, sql_limit(limit));
  return st;
}

// A stored vector blob as little-endian f32 bytes: as stored when the
// database keeps it plain (the usual case, no copy through floats), else
// decrypted and decompressed. Throws Encryption.
std::vector<uint8_t> plain_vector_bytes(const EncryptionProvider* enc,
                                        std::vector<uint8_t> stored) {
  if (enc == nullptr && !is_zstd_frame(stored)) {
    stored.resize(stored.size() / sizeof(float) * sizeof(float));
    return stored;
  }
  return serialize_f32(open_stored_vector(enc, stored));
}

// The vector a record entry is sent with: the memory's stored vector, when
// it is the one the entry recorded (its hash matches the entry's, so a
// corrected memory's newer vector never travels with the older text) and
// it was written in the current space. None otherwise, or when it does not
// open.
std::optional<std::vector<uint8_t>> record_vector(const EncryptionProvider* enc,
                                                  const Statement& st, uint64_t generation) {
  if (st.column_type(kRowEmbedding) != SQLITE_BLOB) return std::nullopt;
  if (st.is_null(kRowGeneration) ||
      st.column_int64(kRowGeneration) != static_cast<int64_t>(generation)) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = plain_vector_bytes(enc, st.column_blob(kRowEmbedding));
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
  if (!st.is_null(kEmbeddingHash)) {
    Blake3Hasher hasher;
    hasher.update(bytes.data(), bytes.size());
    const auto hash = hasher.finalize();
    const Blob stored = st.column_blob(kEmbeddingHash);
    if (!std::equal(hash.begin(), hash.end(), stored.begin(), stored.end())) return std::nullopt;
  }
  return bytes;
}

// The vector an entry carries in its own row (a correction's new vector, a
// queued record's caller vector), opened; with the space's identity when it
// was written under the current generation. Throws naming the entry when
// that vector is damaged (open_entry_vector).
struct CarriedVector {
  std::vector<uint8_t> bytes;
  bool current_space = false;
};

std::optional<CarriedVector> carried_vector(const EncryptionProvider* enc, const Statement& st,
                                            std::string_view op_id, uint64_t generation) {
  std::optional<std::vector<float>> vector = open_entry_vector(enc, op_id, st, kEntryEmbedding);
  if (!vector) return std::nullopt;
  CarriedVector v;
  v.bytes = serialize_f32(*vector);
  v.current_space = !st.is_null(kEntryGeneration) &&
                    st.column_int64(kEntryGeneration) == static_cast<int64_t>(generation);
  return v;
}

// The entry's own columns, as the log stores them, into `x`; a value of the
// wrong storage class throws WrongStorageClass.
void read_entry_row(const Statement& st, ExportedEntry& x) {
  OplogEntry& e = x.entry;
  e.op_id = st.checked_text(kOpId);
  e.op_type = st.checked_text(kOpType);
  e.timestamp = st.checked_double(kTimestamp);
  e.target_rid = st.checked_opt_text(kTargetRid);
  e.actor_id = st.checked_text(kActorId);
  e.hlc = st.checked_blob(kHlc);
  if (const auto hash = st.checked_opt_blob_view(kEmbeddingHash)) {
    e.embedding_hash = Blob(hash->begin(), hash->end());
  }
  e.origin_actor = st.checked_text(kOriginActor);
  x.payload_json = st.checked_opt_text(kPayload).value_or(std::string());
}

void log_left_out(const OplogEntry& e, std::string_view what, const VexlorDbError& err) {
  LOG_ERROR(kExportTarget, str_cat("entry ", what, " does not open; left out of the export"),
            {{"op_id", e.op_id},
             {"op_type", e.op_type},
             {"rid", e.target_rid.value_or("")},
             {"error", err.message()}});
}

}  // namespace

std::vector<ExportedEntry> export_entries(VexlorDB& db, Connection& conn,
                                          const std::optional<std::vector<uint8_t>>& since_hlc,
                                          const std::optional<std::string>& since_op_id,
                                          const std::optional<std::string>& exclude_actor,
                                          uint64_t limit) {
  std::vector<ExportedEntry> out;
  if (limit == 0) return out;
  const Cursor cursor = resolve_cursor(conn, since_hlc, since_op_id);
  if (cursor.nothing) return out;
  const EncryptionProvider* enc = db.encryption();
  const std::shared_ptr<const SearchState> state = db.search_state();
  const std::optional<std::string> space = vector_space_identity(*state);

  std::optional<int64_t> after = cursor.after_rowid;
  // Pages are read until `limit` entries are collected or the log ends, so
  // entries left out (content that does not open) never end an export early.
  while (out.size() < limit) {
    const uint64_t want = limit - out.size();
    Statement st = page_statement(conn, cursor, after, exclude_actor, want);
    uint64_t rows = 0;
    while (st.step()) {
      ++rows;
      after = st.column_int64(kRowid);
      ExportedEntry x;
      OplogEntry& e = x.entry;
      // An entry holding a value of the wrong storage class is damaged: a
      // peer never receives it (the leak audit counts it).
      const bool intact = unless_damaged(SealedRow{kEntryNoun, st.column_text_view(kOpId)}, [&] {
                            read_entry_row(st, x);
                            return true;
                          }).has_value();
      if (!intact) continue;
      // Sealed content is opened; a payload without it passes as stored.
      if (enc != nullptr && x.payload_json.find(kSealedMember) != std::string::npos) {
        nlohmann::json payload =
            nlohmann::json::parse(x.payload_json, nullptr, /*allow_exceptions=*/false);
        try {
          if (!payload.is_discarded()) {
            open_sealed_payload(enc, payload);
            x.payload_json = payload_text(payload);
          }
        } catch (const VexlorDbError& err) {
          // Damaged: a peer never receives it. The leak audit counts it.
          log_left_out(e, "content", err);
          continue;
        }
      }
      // The entry's own vector is part of it, whichever vector is sent: one
      // that is damaged leaves the entry out as damaged content does.
      std::optional<CarriedVector> carried;
      try {
        carried = carried_vector(enc, st, e.op_id, state->generation);
      } catch (const VexlorDbError& err) {
        if (!is_damage(err)) throw;
        log_left_out(e, "vector", err);
        continue;
      }
      bool current_space = false;
      if (e.op_type == "record" || e.op_type == "record_with_rid" || e.op_type == "consolidate") {
        e.embedding = record_vector(enc, st, state->generation);
        current_space = e.embedding.has_value();
      }
      if (!e.embedding && carried) {
        e.embedding = std::move(carried->bytes);
        current_space = carried->current_space;
      }
      if (e.embedding && current_space) x.vector_identity = space;
      out.push_back(std::move(x));
    }
    if (rows < want) break;  // the log ended
  }
  return out;
}

void complete_payload(ExportedEntry& x) {
  x.entry.payload = nlohmann::json::parse(x.payload_json, nullptr, /*allow_exceptions=*/false);
  if (x.entry.payload.is_discarded()) x.entry.payload = nlohmann::json::object();
  if (x.entry.payload.is_object()) {
    x.entry.payload.erase(kVectorIdentityMember);
    if (x.vector_identity) x.entry.payload[kVectorIdentityMember] = *x.vector_identity;
  }
}

std::vector<OplogEntry> extract_ops_since(VexlorDB& db, Connection& conn,
                                          const std::optional<std::vector<uint8_t>>& since_hlc,
                                          const std::optional<std::string>& since_op_id,
                                          const std::optional<std::string>& exclude_actor,
                                          uint64_t limit) {
  std::vector<ExportedEntry> exported =
      export_entries(db, conn, since_hlc, since_op_id, exclude_actor, limit);
  std::vector<OplogEntry> out;
  out.reserve(exported.size());
  for (ExportedEntry& x : exported) {
    complete_payload(x);
    out.push_back(std::move(x.entry));
  }
  return out;
}

std::optional<std::pair<std::vector<uint8_t>, std::string>> get_peer_watermark(
    Connection& conn, const std::string& peer_actor) {
  Statement st = conn.prepare(
      "SELECT last_synced_hlc, last_synced_op_id FROM sync_peers WHERE peer_actor = ?1");
  st.bind(1, peer_actor);
  if (!st.step()) return std::nullopt;
  return std::make_pair(st.checked_blob(0), st.checked_text(1));
}

void set_peer_watermark(Connection& conn, const std::string& peer_actor,
                        const std::vector<uint8_t>& hlc, const std::string& op_id) {
  conn.execute(
      "INSERT INTO sync_peers (peer_actor, last_synced_hlc, last_synced_op_id, last_sync_time) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(peer_actor) DO UPDATE SET last_synced_hlc = ?2, "
      "last_synced_op_id = ?3, last_sync_time = ?4",
      peer_actor, std::span<const uint8_t>(hlc), op_id, now_secs());
}

}  // namespace vexlordb::replication
