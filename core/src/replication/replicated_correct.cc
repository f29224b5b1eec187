#include "replication/replicated_correct.h"

#include <atomic>
#include <functional>
#include <memory>

#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/graph_links.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "replication/publish.h"
#include "replication/received_log.h"
#include "replication/vectors.h"

namespace vexlordb::replication {

namespace {

constexpr std::string_view kTarget = "vexlordb::replication";
constexpr std::string_view kOp = "apply_replicated_correct";

// The memory as the correction finds it.
struct Row {
  std::string text;      // stored form
  std::string metadata;  // stored form
  double importance = 0;
  double valence = 0;
  std::optional<Blob> embedding;
  std::optional<std::string> embedding_model;
  std::string status;
  bool cold = false;
  std::string namespace_;
};

std::optional<Row> read_row(Connection& conn, const std::string& rid) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT text, metadata, importance, valence, embedding, embedding_model, "
      "consolidation_status, storage_tier = 'cold', namespace FROM memories WHERE rid = ?1");
  st->bind(1, rid);
  if (!st->step()) return std::nullopt;
  Row r;
  r.text = st->checked_text(0);
  r.metadata = st->is_null(1) ? "{}" : st->checked_text(1);
  r.importance = st->checked_double(2);
  r.valence = st->checked_double(3);
  r.embedding = st->column_opt_blob(4);
  r.embedding_model = st->checked_opt_text(5);
  r.status = st->is_null(6) ? "active" : st->checked_text(6);
  r.cold = st->column_int64(7) != 0;
  r.namespace_ = st->checked_text(8);
  return r;
}

nlohmann::json parsed_object_or_empty(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? nlohmann::json::object() : v;
}

// Top-level keys of `merge` set on an object; anything else replaces.
nlohmann::json merged(const nlohmann::json& current, const nlohmann::json& merge) {
  if (!current.is_object() || !merge.is_object()) return merge;
  nlohmann::json out = current;
  for (const auto& [key, value] : merge.items()) out[key] = value;
  return out;
}

const nlohmann::json* present(const nlohmann::json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() || it->is_null() ? nullptr : &*it;
}

// What the corrections of the memory later than this one set.
struct LaterCorrections {
  bool text = false;
  bool importance = false;
  bool valence = false;
  std::vector<nlohmann::json> merges;  // in (hlc, op_id) order
};

LaterCorrections later_corrections(VexlorDB& db, Connection& conn, const std::string& rid,
                                   const OplogEntry& entry) {
  LaterCorrections later;
  CachedStatement st = cached_statement(
      conn,
      "SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = 'correct' AND hlc IS NOT "
      "NULL AND (hlc > ?2 OR (hlc = ?2 AND op_id > ?3)) ORDER BY hlc, op_id");
  st->bind_all(rid, std::span<const uint8_t>(entry.hlc), entry.op_id);
  while (st->step()) {
    nlohmann::json p = parsed_object_or_empty(st->column_text(0));
    try {
      open_sealed_payload(db.encryption(), p);
    } catch (const VexlorDbError&) {
      continue;  // a correction this database cannot read decides nothing
    }
    later.text = later.text || member_text(p, "new_text").has_value();
    later.importance = later.importance || member_number(p, "new_importance").has_value();
    later.valence = later.valence || member_number(p, "new_valence").has_value();
    if (const nlohmann::json* m = present(p, "metadata_merge")) later.merges.push_back(*m);
  }
  return later;
}

// The metadata after this merge takes its place among the later ones; none
// when the later ones leave nothing of it.
std::optional<nlohmann::json> metadata_after(const nlohmann::json& current,
                                             const nlohmann::json& merge,
                                             const std::vector<nlohmann::json>& later) {
  if (later.empty()) return merged(current, merge);
  if (!merge.is_object()) {
    // A whole replacement, with the later merges applied over it again.
    nlohmann::json value = merge;
    for (const nlohmann::json& m : later) value = merged(value, m);
    return value;
  }
  if (!current.is_object()) return std::nullopt;
  for (const nlohmann::json& m : later) {
    if (!m.is_object()) return std::nullopt;  // a later replacement wiped it
  }
  nlohmann::json out = current;
  for (const auto& [key, value] : merge.items()) {
    bool set_later = false;
    for (const nlohmann::json& m : later) set_later = set_later || m.contains(key);
    if (!set_later) out[key] = value;
  }
  return out;
}

std::vector<float> embed_locally(const SearchState& state, const std::string& text) {
  std::vector<float> v;
  try {
    v = state.embedder->embed(text);
  } catch (const EmbedderError& e) {
    throw VexlorDbError::Inference(e.what());
  }
  if (v.size() != state.provenance.dim()) {
    throw VexlorDbError::InvalidEmbedding(
        kOp, str_cat("dimension mismatch: expected ", state.provenance.dim(), ", got ", v.size()));
  }
  require_finite(kOp, v);
  return v;
}

}  // namespace

PreparedVector correction_vector(const SearchState& state, const OplogEntry& entry) {
  PreparedVector out;
  const nlohmann::json& p = entry.payload;
  const std::optional<std::string> new_text = member_text(p, "new_text");
  if (!new_text || text_or(p, "rid", "").empty()) return out;
  if (member_bool(p, "reembedded").value_or(false) && entry.embedding) {
    std::vector<float> shipped = deserialize_f32(*entry.embedding);
    if (usable_in(state, member_text(p, kVectorIdentityMember), shipped.size())) {
      require_finite(kOp, shipped);
      out.values = std::move(shipped);
      out.model = state.embedder_name;
      return out;
    }
  }
  if (state.embedder) {
    out.values = embed_locally(state, *new_text);
    out.model = state.embedder_name;
  }
  return out;
}

void materialize_correct(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string rid = text_or(p, "rid", "");
  if (rid.empty()) return;
  const EncryptionProvider* enc = ctx.db.encryption();
  Connection& conn = ctx.conn;
  const std::optional<Row> row = read_row(conn, rid);
  if (!row || row->status != "active") {
    LOG_WARN(kTarget, "replicated correction not applied: the memory is not active",
             {{"rid", rid},
              {"op_id", ctx.entry.op_id},
              {"status", row ? row->status : std::string("missing")}});
    return;
  }
  // A damaged memory (logged) is left as it is.
  const std::optional<std::pair<std::string, std::string>> opened = unless_damaged(rid, [&] {
    return std::pair(open_record_text(enc, rid, "text", row->text),
                     open_record_text(enc, rid, "metadata", row->metadata));
  });
  if (!opened) return;
  const std::optional<std::string> new_text = member_text(p, "new_text");
  const LaterCorrections later = later_corrections(ctx.db, conn, rid, ctx.entry);
  const bool text_applies = new_text && !later.text && *new_text != opened->first;
  const std::optional<double> importance =
      later.importance ? std::nullopt : member_number(p, "new_importance");
  const std::optional<double> valence =
      later.valence ? std::nullopt : member_number(p, "new_valence");
  std::optional<nlohmann::json> metadata;
  if (const nlohmann::json* merge = present(p, "metadata_merge")) {
    const nlohmann::json current = parsed_object_or_empty(opened->second);
    metadata = metadata_after(current, *merge, later.merges);
    if (metadata && *metadata == current) metadata.reset();
  }
  const double new_importance = importance.value_or(row->importance);
  const double new_valence = valence.value_or(row->valence);
  if (!text_applies && new_importance == row->importance && new_valence == row->valence &&
      !metadata) {
    LOG_INFO(kTarget, "replicated correction changes nothing (a later one set its fields)",
             {{"rid", rid}, {"op_id", ctx.entry.op_id}});
    return;
  }

  const double applied_at = number_or(p, "applied_at", now_secs());
  std::optional<Blob> prior_hash;
  if (row->embedding) {
    try {
      const auto h = VexlorDB::embedding_hash(open_stored_vector(enc, *row->embedding));
      prior_hash = Blob(h.begin(), h.end());
    } catch (const VexlorDbError&) {
    }
  }
  // The next free revision number: the local numbering goes on, and the
  // row is never dropped by the (rid, revision_num) key.
  run_cached(
      conn,
      "INSERT OR IGNORE INTO record_revisions (revision_id, rid, revision_num, prior_text, "
      "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, origin_actor, "
      "prior_embedding_model, prior_embedding_hash) VALUES (?1, ?2, (SELECT "
      "COALESCE(MAX(revision_num), 0) + 1 FROM record_revisions WHERE rid = ?2), ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10, ?11, ?12)",
      name_derived_id(str_cat("revision:", ctx.entry.op_id)), rid, row->text, row->metadata,
      row->importance, row->valence, text_or(p, "reason", ""), applied_at,
      std::span<const uint8_t>(ctx.entry.hlc), ctx.entry.origin_actor, row->embedding_model,
      prior_hash);
  const std::string stored_text = text_applies ? encrypt_text(enc, *new_text) : row->text;
  const std::string stored_metadata =
      metadata ? encrypt_text(enc, payload_text(*metadata)) : row->metadata;
  const std::optional<std::vector<float>>& values =
      ctx.vector != nullptr ? ctx.vector->values : std::nullopt;
  // A correction that did not re-embed at its origin kept the meaning: the
  // memory keeps its vector when no new one was made here.
  const bool keeps_vector =
      text_applies && !values && row->embedding && !member_bool(p, "reembedded").value_or(false);
  if (!text_applies || keeps_vector) {
    run_cached(conn,
               "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
               "last_access = ?5 WHERE rid = ?6",
               stored_text, stored_metadata, new_importance, new_valence, applied_at, rid);
  }
  if (keeps_vector) {
    claims::drop_stale_memory_entity_links_in_tx(conn, rid, *new_text);
    ctx.touched.memories.push_back(rid);
    ctx.touched.corrected.push_back(rid);
  } else if (text_applies) {
    // A changed meaning needs its vector: the new one, or none until an
    // embedder gives it one (the old one no longer means the text).
    std::optional<Blob> stored_vector;
    std::optional<int64_t> generation;
    std::optional<std::string> model;
    if (values) {
      stored_vector =
          encrypt_embedding(enc, row->cold ? compress_embedding(*values) : serialize_f32(*values));
      generation = static_cast<int64_t>(ctx.state.generation);
      model = ctx.vector->model;
      ctx.logged.bytes = encrypt_embedding(enc, serialize_f32(*values));
      ctx.logged.generation = generation;
    }
    run_cached(
        conn,
        "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
        "embedding = ?5, embedding_model = ?6, embedding_generation = ?7, embedding_new = NULL, "
        "embedding_new_model = NULL, last_access = ?8 WHERE rid = ?9",
        stored_text, stored_metadata, new_importance, new_valence, stored_vector, model, generation,
        applied_at, rid);
    claims::drop_stale_memory_entity_links_in_tx(conn, rid, *new_text);
    if (!values) ctx.touched.awaiting_vector.push_back(rid);
    if (!row->cold) {
      ctx.after_commit.push_back(
          [&db = ctx.db, &vectors = ctx.vectors, rid, ns = row->namespace_, values]() mutable {
            if (values) {
              vectors.add(rid, ns, std::move(*values), /*first=*/true);
            } else {
              const uint64_t seq = db.next_delta_seq();
              db.search_state()->delta->tombstone(rid, seq);
              db.bump_visible_seq(ns, seq);
            }
          });
    }
    ctx.touched.memories.push_back(rid);
    ctx.touched.corrected.push_back(rid);
  }
  run_cached(conn,
             "INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
             "VALUES (?1, 'correct', ?2, ?3)",
             rid, ctx.entry.origin_actor, now_secs());
  ctx.after_commit.push_back([&db = ctx.db, rid, new_importance, new_valence, applied_at] {
    db.scoring_cache().with_write([&](ScoringWriter& rows) {
      rows.update(rid, [&](ScoringRow& r) {
        r.importance = new_importance;
        r.valence = new_valence;
        r.last_access = applied_at;
      });
    });
  });
}

}  // namespace vexlordb::replication
