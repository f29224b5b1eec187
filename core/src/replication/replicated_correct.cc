#include "replication/replicated_correct.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/graph_links.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "engine/statement_readings.h"
#include "replication/publish.h"
#include "memories/correct.h"
#include "memories/history.h"
#include "memories/summary_serving.h"
#include "replication/holders.h"
#include "replication/received_log.h"
#include "replication/revisions.h"
#include "replication/vectors.h"

namespace vexlordb::replication {

namespace {

constexpr std::string_view kCorrectTarget = "vexlordb::replication";
constexpr std::string_view kOp = "apply_replicated_correct";

// The memory as the correction finds it.
struct Row {
  std::string text;      // stored form
  std::string metadata;  // stored form
  double importance = 0;
  double valence = 0;
  std::optional<Blob> embedding;
  std::string status;
  bool cold = false;
  std::string namespace_;
  std::optional<std::string> consolidated_into;  // the consolidation that holds it
};

std::optional<Row> read_row(Connection& conn, const std::string& rid) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT text, metadata, importance, valence, embedding, consolidation_status, "
      "storage_tier = 'cold', namespace, consolidated_into FROM memories WHERE rid = ?1");
  st->bind(1, rid);
  if (!st->step()) return std::nullopt;
  Row r;
  r.text = st->checked_text(0);
  r.metadata = st->is_null(1) ? "{}" : st->checked_text(1);
  r.importance = st->checked_double(2);
  r.valence = st->checked_double(3);
  r.embedding = st->column_opt_blob(4);
  r.status = st->is_null(5) ? "active" : st->checked_text(5);
  r.cold = st->column_int64(6) != 0;
  r.namespace_ = st->checked_text(7);
  r.consolidated_into = st->checked_opt_text(8);
  return r;
}

// The memory's text and metadata opened; none when it is damaged (a sealed
// value does not open: logged), which leaves it as it is.
std::optional<std::pair<std::string, std::string>> opened_text_and_metadata(
    const EncryptionProvider* enc, const std::string& rid, const Row& row) {
  return unless_damaged(rid, [&] {
    return std::pair(open_record_text(enc, rid, "text", row.text),
                     open_record_text(enc, rid, "metadata", row.metadata));
  });
}

// What the corrections of the memory later than this one set.
struct LaterCorrections {
  bool any = false;
  bool text = false;
  bool text_reembedded = false;  // a later text that changed the meaning
  bool importance = false;
  bool valence = false;
  std::vector<nlohmann::json> merges;  // in (hlc, op_id) order
};

LaterCorrections later_corrections(EntryContext& ctx, const std::string& rid) {
  LaterCorrections later;
  CachedStatement st = cached_statement(
      ctx.conn,
      "SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = 'correct' AND hlc IS NOT "
      "NULL AND (hlc > ?2 OR (hlc = ?2 AND op_id > ?3)) ORDER BY hlc, op_id");
  st->bind_all(rid, std::span<const uint8_t>(ctx.entry.hlc), ctx.entry.op_id);
  while (st->step()) {
    // A correction this database cannot read decides nothing.
    const std::optional<nlohmann::json> opened = opened_payload(ctx, st->column_text(0));
    if (!opened) continue;
    const nlohmann::json& p = *opened;
    later.any = true;
    if (member_text(p, "new_text")) {
      later.text = true;
      later.text_reembedded =
          later.text_reembedded || member_bool(p, "reembedded").value_or(false);
    }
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
  if (later.empty()) return merged_metadata(current, merge);
  if (!merge.is_object()) {
    // A whole replacement, with the later merges applied over it again.
    nlohmann::json value = merge;
    for (const nlohmann::json& m : later) value = merged_metadata(value, m);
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

// The number the next revision of `rid` takes.
int64_t next_revision_num(Connection& conn, const std::string& rid) {
  CachedStatement st = cached_statement(
      conn, "SELECT COALESCE(MAX(revision_num), 0) + 1 FROM record_revisions WHERE rid = ?1");
  st->bind(1, rid);
  st->step();
  return st->column_int64(0);
}

// True when correction `op_id` of `rid` left its revision here.
bool applied_here(Connection& conn, const std::string& rid, const std::string& op_id,
                  std::span<const uint8_t> hlc) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT 1 FROM record_revisions WHERE revision_id = ?1 OR (rid = ?2 AND hlc = ?3)");
  st->bind_all(memories::revision_id_of(op_id), rid, hlc);
  return st->step();
}

// The importance memory `rid` (stored with `importance`) was given by its
// record and corrections, before the demotion of the consolidation that
// holds it: the stored one when none holds it; else the one the newest
// correction here set; else the one before its first revision; else the
// one its record (or, without one, its consolidation) entry gave it.
double given_importance(EntryContext& ctx, const std::string& rid, double importance,
                        const std::optional<std::string>& consolidated_into) {
  if (!consolidated_into) return importance;
  {
    CachedStatement st = cached_statement(
        ctx.conn,
        "SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = 'correct' AND hlc IS NOT "
        "NULL ORDER BY hlc DESC, op_id DESC");
    st->bind(1, rid);
    while (st->step()) {
      const std::optional<nlohmann::json> p = opened_payload(ctx, st->column_text(0));
      if (!p || member_text(*p, "rid") != rid) continue;
      if (std::optional<double> set = member_number(*p, "new_importance")) return *set;
    }
  }
  {
    CachedStatement st = cached_statement(
        ctx.conn,
        "SELECT prior_importance FROM record_revisions WHERE rid = ?1 ORDER BY revision_num "
        "LIMIT 1");
    st->bind(1, rid);
    if (st->step()) return st->checked_double(0);
  }
  {
    CachedStatement st = cached_statement(
        ctx.conn,
        "SELECT payload, op_type = 'consolidate' FROM oplog WHERE target_rid = ?1 AND op_type IN "
        "('record', 'record_with_rid', 'consolidate') AND hlc IS NOT NULL ORDER BY op_type = "
        "'consolidate', hlc, op_id");
    st->bind(1, rid);
    while (st->step()) {
      const std::optional<nlohmann::json> p = opened_payload(ctx, st->column_text(0));
      const char* key = st->column_int64(1) != 0 ? "consolidated_rid" : "rid";
      if (!p || member_text(*p, key) != rid) continue;
      if (std::optional<double> given = member_number(*p, "importance")) return *given;
    }
  }
  return importance / kHeldImportanceFactor;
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
  const std::optional<std::vector<float>>& values =
      ctx.vector != nullptr ? ctx.vector->values : std::nullopt;
  // The log row keeps the vector the correction gives its text, applied or
  // not: a memory that arrives later takes it (apply_logged_corrections),
  // and the revisions after it name its hash.
  if (values) {
    ctx.logged.bytes = encrypt_embedding(enc, serialize_f32(*values));
    ctx.logged.generation = static_cast<int64_t>(ctx.state.generation);
  }
  const std::optional<Row> row = read_row(conn, rid);
  if (!row) {
    LOG_DEBUG(kCorrectTarget, "replicated correction waits for its memory",
              {{"rid", rid}, {"op_id", ctx.entry.op_id}});
    return;
  }
  const std::optional<std::pair<std::string, std::string>> opened =
      opened_text_and_metadata(enc, rid, *row);
  if (!opened) return;
  // A forgotten memory takes the correction and stays forgotten: out of the
  // vector index, the scoring cache and the graph.
  const bool forgotten = row->status == "tombstoned";
  const std::optional<std::string> new_text = member_text(p, "new_text");
  // A text, applied or not, is one the memory has had, which the summaries
  // made from it read; a summary's own is its user's, which it serves
  // while that text holds no forgotten source's words
  // (memories/summary_serving.h). Settled once the entry is in the log,
  // where the rule reads it, after the steps below.
  if (new_text) {
    ctx.once_logged.push_back([&ctx, rid, forgotten] {
      if (settle_summaries(ctx, rid) && !forgotten &&
          cached_opt_text(ctx.conn, "SELECT consolidation_status FROM memories WHERE rid = ?1",
                          rid) == "tombstoned") {
        // It left recall: neither linked nor put back in the graph.
        std::erase(ctx.touched.memories, rid);
        std::erase(ctx.touched.corrected, rid);
      }
    });
  }
  const LaterCorrections later = later_corrections(ctx, rid);
  const bool text_applies = new_text && !later.text && *new_text != opened->first;
  // A text that later ones replaced without changing its meaning (not
  // re-embedded), where no embedder made them vectors, still decides the
  // memory's vector: the later texts mean what it means.
  const bool vector_applies =
      text_applies || (new_text && later.text && !later.text_reembedded && !ctx.state.embedder);
  const std::optional<double> importance =
      later.importance ? std::nullopt : member_number(p, "new_importance");
  const std::optional<double> valence =
      later.valence ? std::nullopt : member_number(p, "new_valence");
  std::optional<nlohmann::json> metadata;
  if (const nlohmann::json* merge = present(p, "metadata_merge")) {
    const nlohmann::json current = parsed_metadata(opened->second);
    metadata = metadata_after(current, *merge, later.merges);
    if (metadata && *metadata == current) metadata.reset();
  }
  // A consolidation's demotion stays over the importance a correction sets.
  const double demotion = row->consolidated_into ? kHeldImportanceFactor : 1.0;
  const double new_importance = importance ? *importance * demotion : row->importance;
  const double new_valence = valence.value_or(row->valence);

  // Every correction keeps a revision, in the order they were made.
  const HistoryCorrection self{ctx.entry.op_id, ctx.entry.hlc, ctx.entry.origin_actor, p};
  // A summary's history shows the text it was written with until a
  // correction gives it one, whatever its forgotten sources leave it
  // serving when this one arrives.
  const std::optional<std::string> written = memories::summary_written_text(ctx.db, conn, rid);
  const MemoryState before{written.value_or(opened->first), parsed_metadata(opened->second),
                           given_importance(ctx, rid, row->importance, row->consolidated_into),
                           row->valence};
  if (!later.any) {
    insert_revision(conn, enc, rid, self, next_revision_num(conn, rid),
                    written ? encrypt_text(enc, *written) : row->text, row->metadata,
                    before);
  } else {
    std::vector<HistoryCorrection> all = logged_corrections_of(ctx, rid);
    auto place = all.begin();
    while (place != all.end() && made_before(*place, self)) ++place;
    all.insert(place, self);
    refold_revisions(ctx, rid, all, &before, std::nullopt);
  }
  run_cached(conn,
             "INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
             "VALUES (?1, 'correct', ?2, ?3)",
             rid, ctx.entry.origin_actor, now_secs());
  if (!vector_applies && new_importance == row->importance && new_valence == row->valence &&
      !metadata) {
    LOG_INFO(kCorrectTarget, "replicated correction changes nothing (a later one set its fields)",
             {{"rid", rid}, {"op_id", ctx.entry.op_id}});
    return;
  }

  const double applied_at = number_or(p, "applied_at", now_secs());
  const std::string stored_text = text_applies ? encrypt_text(enc, *new_text) : row->text;
  const std::string stored_metadata =
      metadata ? encrypt_text(enc, payload_text(*metadata)) : row->metadata;
  // A correction that did not re-embed at its origin kept the meaning: the
  // memory keeps its vector when no new one was made here.
  const bool keeps_vector =
      vector_applies && !values && row->embedding && !member_bool(p, "reembedded").value_or(false);
  if (!vector_applies || keeps_vector) {
    run_cached(conn,
               "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
               "last_access = ?5 WHERE rid = ?6",
               stored_text, stored_metadata, new_importance, new_valence, applied_at, rid);
  }
  if (keeps_vector && text_applies) {
    claims::drop_stale_memory_entity_links_in_tx(conn, rid, *new_text);
    readings::write_readings_of_text_in_tx(conn, enc, rid, *new_text);
    if (!forgotten) {
      ctx.touched.memories.push_back(rid);
      ctx.touched.corrected.push_back(rid);
    }
  } else if (vector_applies && !keeps_vector) {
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
    }
    memories::keep_recorded_vector(conn, enc, rid);
    run_cached(
        conn,
        "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
        "embedding = ?5, embedding_model = ?6, embedding_generation = ?7, embedding_new = NULL, "
        "embedding_new_model = NULL, last_access = ?8 WHERE rid = ?9",
        stored_text, stored_metadata, new_importance, new_valence, stored_vector, model, generation,
        applied_at, rid);
    if (text_applies) {
      claims::drop_stale_memory_entity_links_in_tx(conn, rid, *new_text);
      readings::write_readings_of_text_in_tx(conn, enc, rid, *new_text);
    }
    if (!values) ctx.touched.awaiting_vector.push_back(rid);
    if (!row->cold && !forgotten) {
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
    if (text_applies && !forgotten) {
      ctx.touched.memories.push_back(rid);
      ctx.touched.corrected.push_back(rid);
    }
  }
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

std::optional<std::vector<float>> apply_logged_corrections(
    EntryContext& ctx, const std::string& rid, std::span<const LoggedEntry> corrections,
    std::optional<std::vector<float>> vector, ScoringRow* scoring) {
  if (corrections.empty()) return vector;
  const std::optional<Row> stored = read_row(ctx.conn, rid);
  if (!stored) return vector;
  const EncryptionProvider* enc = ctx.db.encryption();
  // A damaged memory (logged) takes none of them, as it takes no
  // correction that arrives after it.
  const std::optional<std::pair<std::string, std::string>> opened =
      opened_text_and_metadata(enc, rid, *stored);
  if (!opened) return vector;
  const std::string& first_text = opened->first;
  const nlohmann::json first_metadata = parsed_metadata(opened->second);
  // The memory as each correction in turn finds it (text and metadata plain
  // here; the revision keeps them sealed as stored).
  Row now = *stored;
  std::string text = first_text;
  nlohmann::json metadata = first_metadata;
  std::optional<std::vector<float>> text_vector = vector;
  std::optional<double> last_access;
  for (const LoggedEntry& c : corrections) {
    const nlohmann::json& p = c.payload;
    if (member_text(p, "rid") != rid) continue;
    // One applied here already has its revision, and changed the row then.
    if (applied_here(ctx.conn, rid, c.op_id, c.hlc)) continue;
    const std::optional<std::string> new_text = member_text(p, "new_text");
    const double importance = member_number(p, "new_importance").value_or(now.importance);
    const double valence = member_number(p, "new_valence").value_or(now.valence);
    nlohmann::json new_metadata = metadata;
    if (const nlohmann::json* merge = present(p, "metadata_merge")) {
      new_metadata = merged_metadata(metadata, *merge);
    }
    insert_revision(ctx.conn, enc, rid,
                    HistoryCorrection{c.op_id, c.hlc, c.origin_actor, p},
                    next_revision_num(ctx.conn, rid), now.text, now.metadata,
                    MemoryState{text, {}, now.importance, now.valence});
    const bool text_applies = new_text && *new_text != text;
    if (!text_applies && importance == now.importance && valence == now.valence &&
        new_metadata == metadata) {
      continue;
    }
    const double applied_at = number_or(p, "applied_at", now_secs());
    last_access = std::max(last_access.value_or(applied_at), applied_at);
    if (text_applies) {
      text = *new_text;
      now.text = encrypt_text(enc, text);
      // The vector the correction was (or would have been) applied with;
      // else the one the memory has when the meaning stayed and no
      // embedder makes a new one; else none.
      std::optional<std::vector<float>> logged;
      if (c.embedding && c.generation == static_cast<int64_t>(ctx.state.generation)) {
        try {
          logged = open_stored_vector(enc, *c.embedding);
        } catch (const VexlorDbError&) {
        }
        if (logged && logged->size() != ctx.state.provenance.dim()) logged.reset();
      }
      const bool keeps = !member_bool(p, "reembedded").value_or(false) && !ctx.state.embedder;
      if (logged || !keeps) text_vector = std::move(logged);
    }
    if (new_metadata != metadata) {
      metadata = std::move(new_metadata);
      now.metadata = encrypt_text(enc, payload_text(metadata));
    }
    now.importance = importance;
    now.valence = valence;
  }
  const bool text_changed = text != first_text;
  if (!text_changed && metadata == first_metadata && now.importance == stored->importance &&
      now.valence == stored->valence) {
    return vector;
  }
  const std::string stored_metadata =
      metadata == first_metadata ? stored->metadata : encrypt_text(enc, payload_text(metadata));
  if (!text_changed) {
    run_cached(ctx.conn,
               "UPDATE memories SET metadata = ?1, importance = ?2, valence = ?3, last_access = ?4 "
               "WHERE rid = ?5",
               stored_metadata, now.importance, now.valence, *last_access, rid);
  } else {
    vector = std::move(text_vector);
    std::optional<Blob> stored_vector;
    std::optional<int64_t> generation;
    std::optional<std::string> model;
    if (vector) {
      stored_vector =
          encrypt_embedding(enc, now.cold ? compress_embedding(*vector) : serialize_f32(*vector));
      generation = static_cast<int64_t>(ctx.state.generation);
      model = ctx.state.embedder_name;
    }
    run_cached(
        ctx.conn,
        "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
        "embedding = ?5, embedding_model = ?6, embedding_generation = ?7, embedding_new = NULL, "
        "embedding_new_model = NULL, last_access = ?8 WHERE rid = ?9",
        encrypt_text(enc, text), stored_metadata, now.importance, now.valence, stored_vector,
        model, generation, *last_access, rid);
    claims::drop_stale_memory_entity_links_in_tx(ctx.conn, rid, text);
    readings::write_readings_of_text_in_tx(ctx.conn, enc, rid, text);
    ctx.touched.corrected.push_back(rid);
  }
  if (scoring != nullptr) {
    scoring->importance = now.importance;
    scoring->valence = now.valence;
    scoring->last_access = *last_access;
  }
  return vector;
}

}  // namespace vexlordb::replication
