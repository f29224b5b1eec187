#include "memories/write_pipeline.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "base/blake3.h"
#include "base/compression.h"
#include "base/ids.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/idempotency.h"
#include "engine/oplog_payload.h"
#include "engine/statement_readings.h"
#include "knowledge/graph.h"
#include "memories/importance.h"
#include "memories/sanitize.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kRecordTarget = "vexlordb::engine::record";

// ---- The memory row ----------------------------------------------------------

// Every new memory row is written by this statement, one row or many at a
// time. Many rows per statement keep a batch's full-text index flushes few:
// each statement inside a transaction makes the full-text index write out
// what it gathered. A row whose rid exists already is left as it is; only
// the drain's materialisation of a queued record can meet one.
constexpr int kMemoryColumns = 20;
constexpr size_t kRowsPerInsert = 256;
// Records published into the graph and the scoring cache under one hold of
// their write locks (a thousand rows held a reader ~5 ms).
constexpr size_t kRecordsPerPublishShare = 64;

std::string insert_memories_sql(size_t rows) {
  std::string sql =
      "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
      "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
      "emotional_state, embedding_generation, idempotency_key, origin_actor, session_id) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (int k = 0; k < kMemoryColumns; ++k) sql += k == 0 ? "?" : ", ?";
    sql += ")";
  }
  sql += " ON CONFLICT(rid) DO NOTHING";
  return sql;
}

struct RowContext {
  int64_t generation;
  // The session each record is stamped with, by position; empty: none.
  const std::vector<std::optional<std::string>>& sessions;
};

void bind_rows(Statement& st, std::span<PreparedRecord* const> recs, size_t first,
               const RowContext& ctx) {
  for (size_t r = 0; r < recs.size(); ++r) {
    const PreparedRecord& rec = *recs[r];
    const int base = static_cast<int>(r) * kMemoryColumns;
    st.bind(base + 1, rec.rid);
    st.bind(base + 2, rec.memory_type);
    st.bind(base + 3, rec.stored_text);
    st.bind(base + 4, rec.stored_embedding);
    st.bind(base + 5, rec.now);
    st.bind(base + 6, rec.now);
    st.bind(base + 7, rec.importance);
    st.bind(base + 8, rec.half_life);
    st.bind(base + 9, rec.now);
    st.bind(base + 10, rec.valence);
    st.bind(base + 11, rec.stored_metadata);
    st.bind(base + 12, rec.namespace_);
    st.bind(base + 13, rec.certainty);
    st.bind(base + 14, rec.domain);
    st.bind(base + 15, rec.stored_source);
    st.bind(base + 16, rec.stored_emotional_state);
    st.bind(base + 17, ctx.generation);
    st.bind(base + 18, rec.stored_idempotency_key);
    st.bind(base + 19, rec.origin_actor);
    st.bind(base + 20, ctx.sessions.empty() ? std::nullopt : ctx.sessions[first + r]);
  }
}

// Inserts the rows of `recs` in order; returns how many were inserted.
// Looks at the interrupt before each statement.
int64_t insert_memory_rows(Connection& conn, std::span<PreparedRecord* const> recs,
                           const RowContext& ctx, const Interrupt* interrupt) {
  int64_t inserted = 0;
  for (size_t start = 0; start < recs.size(); start += kRowsPerInsert) {
    check_interrupt(interrupt);
    const size_t rows = std::min(kRowsPerInsert, recs.size() - start);
    const auto chunk = recs.subspan(start, rows);
    if (rows == 1 || rows == kRowsPerInsert) {
      // The two sizes every batch uses are kept prepared; a remainder's
      // size varies from batch to batch.
      static const std::string kOne = insert_memories_sql(1);
      static const std::string kFull = insert_memories_sql(kRowsPerInsert);
      CachedStatement st = cached_statement(conn, rows == 1 ? kOne : kFull);
      bind_rows(*st, chunk, start, ctx);
      inserted += st->run();
    } else {
      Statement st = conn.prepare(insert_memories_sql(rows));
      bind_rows(st, chunk, start, ctx);
      inserted += st.run();
    }
  }
  return inserted;
}

// The scoring-cache row of a memory as a write creates it.
ScoringRow new_scoring_row(const PreparedRecord& rec) {
  return ScoringRow{.created_at = rec.now,
                    .importance = rec.importance,
                    .half_life = rec.half_life,
                    .last_access = rec.now,
                    .valence = rec.valence,
                    .consolidation_status = "active",
                    .memory_type = rec.memory_type,
                    .namespace_ = rec.namespace_,
                    .access_count = 0,
                    .certainty = rec.certainty,
                    .domain = rec.domain,
                    .source = rec.source,
                    .emotional_state = rec.emotional_state};
}

// ---- Operation-log entries ---------------------------------------------------

// The applied "record" entry. The clock ticks here, under the writer, so
// clock order is commit order.
void append_record_entry(VexlorDB& db, Connection& conn, const PreparedRecord& rec,
                         int64_t generation) {
  const auto hlc = db.tick_hlc().to_bytes();
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied, embedding, applied_generation) VALUES (?1, "
      "'record', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, NULL, ?9)");
  st->bind_all(rec.op_id, now_secs(), rec.rid, payload_text(rec.payload), db.actor_id(),
               std::span<const uint8_t>(hlc), std::span<const uint8_t>(rec.embedding_hash),
               db.actor_id(), generation);
  st->run();
}

// The pending "materialize_record_post" entry that has the drain extract the
// record's entities.
void append_post_entry(VexlorDB& db, Connection& conn, const PreparedRecord& rec) {
  const std::string payload =
      payload_text({{"domain", rec.domain}, {"namespace", rec.namespace_}, {"rid", rec.rid},
                    {"source", rec.stored_source}, {"text", rec.stored_text},
                    {"ts_secs", rec.now}});
  const auto hlc = db.tick_hlc().to_bytes();
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied) VALUES (?1, 'materialize_record_post', ?2, ?3, ?4, "
      "?5, ?6, NULL, ?7, 0)");
  st->bind_all(new_id(), now_secs(), rec.rid, payload, db.actor_id(),
               std::span<const uint8_t>(hlc), db.actor_id());
  st->run();
}

// The pending "record" entry of a queued write: the payload, the embedder
// that is to produce the vector and the caller's vector, if any (so the
// entry can materialise even when no engine embedder is attached by then).
void append_queued_entry(VexlorDB& db, Connection& conn, const PreparedRecord& rec,
                         const std::optional<std::string>& embedding_model) {
  const auto hlc = db.tick_hlc().to_bytes();
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied, embedding, embedding_model, applied_generation) "
      "VALUES (?1, 'record', ?2, ?3, ?4, ?5, ?6, NULL, ?7, 0, ?8, ?9, NULL)");
  st->bind_all(rec.op_id, now_secs(), rec.rid, payload_text(rec.payload), db.actor_id(),
               std::span<const uint8_t>(hlc), db.actor_id(), rec.stored_embedding,
               embedding_model);
  st->run();
}

// ---- Entities of a batch ------------------------------------------------------

constexpr std::string_view kUpsertEntity =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES (?1, "
    "?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = "
    "mention_count + 1, entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != 'unknown' "
    "THEN ?2 ELSE entity_type END RETURNING entity_type, mention_count";

// Writes the entities, links and statement readings of `recs`; each
// entity's row as the upserts left it goes to `rows` (`at` finds a name's
// place there). A row whose returned values are not a text and a count (a
// damaged row) is left out.
void write_entities(Connection& conn, const EncryptionProvider* provider,
                    std::span<PreparedRecord* const> recs, const Interrupt* interrupt,
                    std::vector<RecordStage::EntityRow>& rows) {
  const double now = now_secs();
  std::unordered_map<std::string_view, size_t> at;
  CachedStatement upsert = cached_statement(conn, kUpsertEntity);
  CachedStatement link = cached_statement(
      conn, "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
  for (const PreparedRecord* rec : recs) {
    check_interrupt(interrupt);
    if (!rec->extracted) continue;
    for (const std::string& name : rec->extracted->entities) {
      upsert->bind_all(name, graph::classify_entity_type(name), now);
      if (upsert->step() && upsert->column_type(0) == SQLITE_TEXT &&
          upsert->column_type(1) == SQLITE_INTEGER) {
        const int64_t count = upsert->column_int64(1);
        RecordStage::EntityRow row{name, upsert->column_text(0),
                      static_cast<uint32_t>(std::clamp<int64_t>(count, 0, UINT32_MAX))};
        const auto [it, added] = at.try_emplace(name, rows.size());
        if (added) {
          rows.push_back(std::move(row));
        } else {
          rows[it->second] = std::move(row);
        }
      }
      upsert->reset();
    }
    for (const std::string& name : rec->extracted->links) {
      link->bind_all(rec->rid, name);
      link->run();
      link->reset();
    }
    readings::write_readings_in_tx(conn, provider, rec->rid, rec->extracted->stated);
  }
}

void log_extraction(const std::string& rid, const std::string& text, const std::string& ns,
                    const std::string& domain, const std::string& source,
                    const ExtractedEntities& x) {
  const graph::TextFeatures f = graph::analyze_text_features(text, x.entities);
  const size_t matched = x.links.size() > x.entities.size() ? x.links.size() - x.entities.size()
                                                            : 0;
  log_event(LogLevel::Info, "vexlordb::audit::extraction", "extraction audit",
            {{"namespace", ns},
             {"memory_rid", rid},
             {"domain", domain},
             {"source", source},
             {"extractor_version", "heuristic_v1"},
             {"batch", "true"},
             {"char_length", std::to_string(f.char_length)},
             {"sentence_count", std::to_string(f.sentence_count)},
             {"entity_count", std::to_string(f.entity_count)},
             {"entities_matched_in_graph", std::to_string(matched)},
             {"negation_cue_count", std::to_string(f.negation_cue_count)},
             {"temporal_cue_count", std::to_string(f.temporal_cue_count)},
             {"modality_cue_count", std::to_string(f.modality_cue_count)},
             {"has_compound_markers", f.has_compound_markers ? "true" : "false"},
             {"likely_assertion", f.likely_assertion ? "true" : "false"}});
}

// The "record" payload: every field of the memory except its vector, keys in
// ascending byte order (the JSON object keeps them so).
nlohmann::json record_payload(const PreparedRecord& rec, const nlohmann::json& metadata) {
  nlohmann::json p = nlohmann::json::object();
  p["certainty"] = rec.certainty;
  p["created_at"] = rec.now;
  p["domain"] = rec.domain;
  p["emotional_state"] = rec.emotional_state ? nlohmann::json(*rec.emotional_state) : nullptr;
  p["half_life"] = rec.half_life;
  p["idempotency_key"] = rec.idempotency_key ? nlohmann::json(*rec.idempotency_key) : nullptr;
  p["importance"] = rec.importance;
  p["metadata"] = metadata;
  p["namespace"] = rec.namespace_;
  p["origin_actor"] = rec.origin_actor ? nlohmann::json(*rec.origin_actor) : nullptr;
  p["rid"] = rec.rid;
  p["source"] = rec.source;
  p["text"] = rec.text;
  p["type"] = rec.memory_type;
  p["updated_at"] = rec.now;
  p["valence"] = rec.valence;
  return p;
}

std::string_view claim_route(StageRoute route) {
  switch (route) {
    case StageRoute::kBatch:
      return "batch";
    case StageRoute::kQueued:
      return "queued";
    default:
      return "sync";
  }
}

}  // namespace

void check_pending_backlog(const VexlorDB& db) {
  const auto pending = static_cast<int64_t>(db.pending_ops());
  if (pending >= kMaxPendingOps) {
    throw VexlorDbError::Backpressure(pending, kMaxPendingOps, kPendingRetryAfterMs);
  }
}

// ---- Prepare -------------------------------------------------------------------

Admission admit_record(VexlorDB& db, const RecordInput& in, PayloadApi api) {
  Admission a;
  a.flagged = gate_record(db, in);
  a.text = sanitize::sanitize_tool_call_artifacts(in.text);
  a.namespace_ = effective_namespace(in.namespace_);
  if (in.idempotency_key) {
    if (auto problem = idempotency_key_problem(*in.idempotency_key)) {
      throw VexlorDbError::InvalidIdempotencyKey(*problem);
    }
    a.digest = record_digest(in, a.text, a.namespace_, api);
  }
  return a;
}

PreparedRecord prepare_record(VexlorDB& db, const RecordInput& in, Admission admission,
                              std::vector<float> vector, std::optional<double> now) {
  const EncryptionProvider* enc = db.encryption();
  PreparedRecord rec;
  rec.rid = new_id();
  rec.now = now.value_or(now_secs());
  rec.op_id = new_id();
  rec.text = std::move(admission.text);
  rec.namespace_ = std::move(admission.namespace_);
  rec.memory_type = in.memory_type;
  rec.domain = in.domain;
  rec.source = in.source;
  rec.emotional_state = in.emotional_state;
  rec.idempotency_key = in.idempotency_key;
  rec.digest = admission.digest;
  if (rec.idempotency_key) rec.origin_actor = db.actor_id();
  rec.raw_importance = in.importance;
  rec.importance = in.importance;
  rec.valence = in.valence;
  rec.half_life = in.half_life;
  rec.certainty = in.certainty;
  rec.flagged = admission.flagged;
  if (!vector.empty()) {
    const Blob bytes = serialize_f32(vector);
    Blake3Hasher hasher;
    hasher.update(bytes.data(), bytes.size());
    rec.embedding_hash = hasher.finalize();
    rec.stored_embedding = encrypt_embedding(enc, bytes);
  }
  rec.vector = std::move(vector);
  seal_row_values(enc, rec, in.metadata);
  rec.payload = record_payload(rec, in.metadata);
  seal_payload(enc, rec.payload, kSealedRecordMembers);
  return rec;
}

void seal_row_values(const EncryptionProvider* provider, PreparedRecord& rec,
                     const nlohmann::json& metadata) {
  rec.stored_text = encrypt_text(provider, rec.text);
  rec.stored_metadata = encrypt_text(provider, payload_text(metadata));
  rec.stored_source = encrypt_text(provider, rec.source);
  rec.stored_emotional_state = encrypt_opt_text(provider, rec.emotional_state);
  rec.stored_idempotency_key =
      rec.idempotency_key
          ? std::optional<std::string>(idempotency::stored_key(provider, *rec.idempotency_key))
          : std::nullopt;
}

// ---- Stage and publish ---------------------------------------------------------

struct RecordStage::Written {
  std::string rid;
  std::string namespace_;
  uint64_t seq = 0;  // 0: no vector staged
  bool flagged = false;
  std::optional<ScoringRow> row;  // none: leave the cache alone
  std::optional<ExtractedEntities> extracted;
  std::string text, domain, source;  // for the extraction audit only
};

RecordStage::RecordStage(VexlorDB& db, std::shared_ptr<const SearchState> state,
                         StageRoute route, const Interrupt* interrupt)
    : db_(db), state_(std::move(state)), route_(route), interrupt_(interrupt) {}

RecordStage::~RecordStage() {
  if (!published_) withdraw();
}

void RecordStage::withdraw() noexcept {
  try {
    state_->delta->remove_all_appended(staged_);  // one pass for a whole batch
  } catch (const std::bad_alloc&) {
    for (const auto& [rid, seq] : staged_) state_->delta->remove_appended(rid, seq);
  }
  staged_.clear();
}

std::vector<std::string> RecordStage::stage(Connection& conn, std::span<PreparedRecord> records) {
  std::vector<std::string> rids;
  rids.reserve(records.size());
  std::vector<PreparedRecord*> to_write;
  to_write.reserve(records.size());
  // A keyed record whose key a committed write holds with the same payload
  // replays it; probed here, under the writer, so two writers of one key
  // cannot both pass.
  for (PreparedRecord& rec : records) {
    check_interrupt(interrupt_);
    std::optional<std::string> replay;
    if (route_ != StageRoute::kMaterialise && rec.idempotency_key) {
      replay = idempotency::probe_committed_claim(conn, db_.encryption(), db_.actor_id(),
                                                  rec.namespace_, *rec.idempotency_key,
                                                  *rec.digest);
    }
    rids.push_back(replay ? std::move(*replay) : rec.rid);
    if (!replay) to_write.push_back(&rec);
  }
  if (to_write.empty()) return rids;
  if (route_ == StageRoute::kMaterialise) {
    stage_materialised(conn, to_write);
    return rids;
  }
  if (route_ != StageRoute::kBatch) check_pending_backlog(db_);

  // Every record is calibrated against the statistics as they stood before
  // the stage; they move for all of them at its end.
  for (PreparedRecord* rec : to_write) {
    check_interrupt(interrupt_);
    rec->importance = calibrated_importance_on(conn, rec->namespace_, rec->raw_importance);
    if (rec->importance != rec->raw_importance) rec->payload["importance"] = rec->importance;
  }
  const auto generation = static_cast<int64_t>(state_->generation);
  for (size_t i = 0; i < to_write.size(); ++i) {
    check_interrupt(interrupt_);
    PreparedRecord& rec = *to_write[i];
    if (!rec.idempotency_key) continue;
    const idempotency::IdempotencyClaim claim{
        db_.actor_id(), rec.namespace_,  *rec.idempotency_key,         rec.rid,
        *rec.digest,    rec.op_id,       std::string(claim_route(route_)), generation};
    if (auto replay = idempotency::claim_in_tx(conn, db_.encryption(), claim).replay_rid) {
      // An earlier record of this stage holds the key with the same payload.
      const auto pos = static_cast<size_t>(
          std::find_if(records.begin(), records.end(),
                       [&](const PreparedRecord& r) { return &r == &rec; }) -
          records.begin());
      rids[pos] = std::move(*replay);
      to_write.erase(to_write.begin() + static_cast<ptrdiff_t>(i--));
    }
  }
  if (route_ == StageRoute::kQueued) {
    stage_queued(conn, to_write);
  } else {
    stage_rows(conn, to_write);
  }
  for (const PreparedRecord* rec : to_write) {
    check_interrupt(interrupt_);
    advance_importance_stats_in_tx(conn, rec->namespace_, rec->raw_importance);
  }
  return rids;
}

void RecordStage::stage_rows(Connection& conn, std::span<PreparedRecord*> recs) {
  // Sessions start and end under the writer, so every row is stamped with a
  // session that is active when it commits.
  std::vector<std::optional<std::string>> sessions;
  sessions.reserve(recs.size());
  std::unordered_map<std::string, std::optional<std::string>> by_namespace;
  for (const PreparedRecord* rec : recs) {
    auto it = by_namespace.find(rec->namespace_);
    if (it == by_namespace.end()) {
      it = by_namespace.emplace(rec->namespace_, db_.active_session(rec->namespace_)).first;
    }
    sessions.push_back(it->second);
  }

  // The vectors are staged before any row is written, so a delta index at
  // its bound refuses the stage first.
  written_.reserve(written_.size() + recs.size());
  for (const PreparedRecord* rec : recs) {
    check_interrupt(interrupt_);
    const uint64_t seq = db_.next_delta_seq();
    if (!state_->delta->append_inner(rec->rid, rec->vector, seq, /*published=*/false)) {
      throw VexlorDbError::InvalidInput(
          str_cat("freshly minted rid ", rec->rid, " already present in the delta at seq ", seq,
                  " \u2014 engine invariant violation"));
    }
    staged_.emplace_back(rec->rid, seq);
    Written w{rec->rid, rec->namespace_, seq, rec->flagged, new_scoring_row(*rec), std::nullopt,
              {}, {}, {}};
    if (route_ == StageRoute::kBatch && rec->extracted) {
      w.extracted = rec->extracted;
      if (log_enabled(LogLevel::Info)) {
        w.text = rec->text;
        w.domain = rec->domain;
        w.source = rec->source;
      }
    }
    written_.push_back(std::move(w));
  }

  const auto generation = static_cast<int64_t>(state_->generation);
  const int64_t inserted =
      insert_memory_rows(conn, recs, RowContext{generation, sessions}, interrupt_);
  if (inserted != static_cast<int64_t>(recs.size())) {
    throw VexlorDbError::InvalidInput(
        "a freshly minted rid is already present in memories \u2014 engine invariant violation");
  }
  for (const PreparedRecord* rec : recs) {
    check_interrupt(interrupt_);
    append_record_entry(db_, conn, *rec, generation);
  }

  std::unordered_map<std::string, int64_t> stamped;
  for (const auto& session : sessions) {
    if (session) ++stamped[*session];
  }
  for (const auto& [session, count] : stamped) {
    conn.execute("UPDATE sessions SET memory_count = memory_count + ?1 WHERE session_id = ?2",
                 count, session);
  }

  if (route_ == StageRoute::kBatch) {
    write_entities(conn, db_.encryption(), recs, interrupt_, entity_rows_);
  } else {
    for (const PreparedRecord* rec : recs) append_post_entry(db_, conn, *rec);
    pending_entries_ += recs.size();
  }
}

void RecordStage::stage_queued(Connection& conn, std::span<PreparedRecord*> recs) {
  const std::optional<std::string>& embedding_model = state_->embedder_name;
  for (const PreparedRecord* rec : recs) {
    append_queued_entry(db_, conn, *rec, embedding_model);
    written_.push_back(Written{rec->rid, rec->namespace_, 0, rec->flagged, std::nullopt,
                               std::nullopt, {}, {}, {}});
  }
  pending_entries_ += recs.size();
}

void RecordStage::stage_materialised(Connection& conn, std::span<PreparedRecord*> recs) {
  const int64_t generation = static_cast<int64_t>(state_->generation);
  insert_memory_rows(conn, recs, RowContext{generation, {}}, interrupt_);
  for (const PreparedRecord* rec : recs) {
    // A row that existed keeps its own values; the cache takes them as
    // stored. A forgotten one gets neither its vector back nor a cache row.
    std::optional<ScoringRow> row = load_scoring_row(conn, db_.encryption(), rec->rid);
    if (row && row->consolidation_status == "tombstoned") continue;
    // Only a row written here holds this record's stored text.
    readings::write_readings_in_tx(conn, db_.encryption(), rec->rid,
                                   statements::read_statements(rec->text), rec->stored_text);
    const uint64_t seq = db_.next_delta_seq();
    state_->delta->append_inner(rec->rid, rec->vector, seq, /*published=*/false);
    staged_.emplace_back(rec->rid, seq);
    written_.push_back(
        Written{rec->rid, rec->namespace_, seq, false, std::move(row), std::nullopt, {}, {}, {}});
  }
}

void RecordStage::publish() noexcept {
  if (published_) return;
  published_ = true;
  try {
    if (!staged_.empty()) {
      const size_t found = state_->delta->publish_all(staged_);
      if (found != staged_.size()) {
        LOG_WARN(kRecordTarget,
                 "reserved vector entries missing at publish \u2014 rows are durable but "
                 "unsearchable until the index is rebuilt from SQL",
                 {{"staged", std::to_string(staged_.size())}, {"found", std::to_string(found)}});
      }
      staged_.clear();
    }
    if (pending_entries_ > 0) db_.note_pending_committed(pending_entries_);
    // The graph's and the scoring cache's write locks are taken for a share
    // of the records at a time, so a recall reading either while a large
    // batch is published waits for one share, not for the whole batch (the
    // scoring cache also lets a waiting recall in between two shares). The
    // scoring rows go first: each ranks its memory in the graph (the
    // cache's listener), so a link is placed at its rank at once and the
    // links of a share to one entity enter its list in one merge.
    for (size_t begin = 0; begin < written_.size(); begin += kRecordsPerPublishShare) {
      const size_t end = std::min(written_.size(), begin + kRecordsPerPublishShare);
      if (begin > 0) db_.scoring_cache().let_waiters_in();
      db_.scoring_cache().with_write([&](ScoringWriter& rows) {
        for (size_t i = begin; i < end; ++i) {
          Written& w = written_[i];
          if (w.row) rows.insert(w.rid, std::move(*w.row));
        }
      });
    }
    // The entities take the types and counts their rows were left with, in
    // the order the rows were written, as a rebuild reads them.
    if (!entity_rows_.empty()) {
      db_.with_graph_write([&](GraphIndex& g) {
        for (const EntityRow& row : entity_rows_) {
          g.set_entity(row.name, row.entity_type, row.mention_count);
        }
      });
      entity_rows_.clear();
    }
    std::vector<std::pair<std::string_view, std::string_view>> links;
    for (size_t begin = 0; begin < written_.size(); begin += kRecordsPerPublishShare) {
      const size_t end = std::min(written_.size(), begin + kRecordsPerPublishShare);
      links.clear();
      for (size_t i = begin; i < end; ++i) {
        const Written& w = written_[i];
        if (!w.extracted) continue;
        for (const std::string& name : w.extracted->links) links.emplace_back(w.rid, name);
      }
      if (links.empty()) continue;
      db_.with_graph_write([&](GraphIndex& g) { g.link_memories(links); });
    }
    if (log_enabled(LogLevel::Info)) {
      for (const Written& w : written_) {
        if (w.extracted) log_extraction(w.rid, w.text, w.namespace_, w.domain, w.source,
                                        *w.extracted);
      }
    }
    for (const Written& w : written_) {
      // The write sequence counts queued writes too, though they have no
      // vector yet and raise no visible sequence.
      if (w.seq == 0) {
        db_.next_delta_seq();
      } else {
        db_.bump_visible_seq(w.namespace_, w.seq);
      }
      if (w.flagged) db_.provenance_flagged_counter().fetch_add(1);
    }
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the rows are durable and the next
    // open rebuilds every in-memory structure from them.
    LOG_WARN(kRecordTarget, "publication after a committed write failed", {{"error", e.what()}});
  }
  written_.clear();
}

}  // namespace vexlordb::memories
