// The dispatcher and the handlers of memory and record-link entries:
// "record", "record_with_rid", "forget", "consolidate", "link", "unlink".
// "correct" is in replicated_correct.cc; the graph, conflict, pattern and
// trigger handlers are in materialize_graph.cc.

#include "replication/materialize.h"

#include <algorithm>

#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "conflicts/conflict_store.h"
#include "conflicts/resolution.h"
#include "engine/engine.h"
#include "engine/idempotency.h"
#include "engine/oplog_payload.h"
#include "engine/savepoint.h"
#include "engine/statement_readings.h"
#include "memories/forget.h"
#include "memories/summary_serving.h"
#include "memories/supersedes.h"
#include "replication/holders.h"
#include "replication/publish.h"
#include "replication/replicated_correct.h"
#include "replication/revisions.h"
#include "replication/vectors.h"

namespace vexlordb::replication {

namespace {

bool is_record_type(std::string_view t) { return t == "record" || t == "record_with_rid"; }

// The columns of a received memory that a vector fills; NULL without one.
// Its model stays unnamed, as a recorded memory's is where it was made.
struct StoredVector {
  std::optional<Blob> bytes;
  std::optional<int64_t> generation;
};

StoredVector stored_vector(const EntryContext& ctx) {
  StoredVector v;
  if (ctx.vector == nullptr || !ctx.vector->values) return v;
  v.bytes = encrypt_embedding(ctx.db.encryption(), serialize_f32(*ctx.vector->values));
  v.generation = static_cast<int64_t>(ctx.state.generation);
  return v;
}

}  // namespace

std::optional<nlohmann::json> opened_payload(EntryContext& ctx, const std::string& text) {
  return opened_payload_of(ctx.db.encryption(), text);
}

std::vector<LoggedEntry> logged_changes_of(EntryContext& ctx, const std::string& rid) {
  std::vector<LoggedEntry> out;
  CachedStatement st = cached_statement(
      ctx.conn,
      "SELECT op_type, op_id, hlc, origin_actor, timestamp, payload, embedding, "
      "applied_generation FROM oplog WHERE target_rid = ?1 AND op_type IN ('forget', 'correct') "
      "AND hlc IS NOT NULL ORDER BY hlc, op_id");
  st->bind(1, rid);
  while (st->step()) {
    std::optional<nlohmann::json> payload = opened_payload(ctx, st->column_text(5));
    if (!payload) continue;
    LoggedEntry& e = out.emplace_back();
    e.op_type = st->checked_text(0);
    e.op_id = st->checked_text(1);
    e.hlc = st->column_blob(2);
    e.origin_actor = st->checked_text(3);
    e.timestamp = st->checked_double(4);
    e.payload = std::move(*payload);
    e.embedding = st->column_opt_blob(6);
    if (!st->is_null(7)) e.generation = st->column_int64(7);
  }
  return out;
}

namespace {

// The time a forget entry gives the memory it forgets.
double forget_time(const nlohmann::json& p, double entry_time) {
  if (std::optional<double> at = member_number(p, "updated_at")) return *at;
  if (std::optional<double> micros = member_number(p, "updated_at_unix_micros")) {
    return *micros / 1e6;
  }
  return entry_time;
}

// A forget that a conflict's resolution implies: the resolution's own entry
// decides it (materialize_conflict_resolve), so that two resolutions of one
// conflict made on two databases end the same everywhere.
bool forget_of_a_resolution(const nlohmann::json& p) {
  const std::optional<std::string> reason = opt_text(p, "reason");
  return reason && conflicts::conflict_of_tombstone_reason(*reason).has_value();
}

// The entry that has just written a memory whose corrections (arrived
// before it) replaced the vector it came with keeps that vector in its log
// row, where export finds it, as the database that made it does.
void keep_entry_vector(EntryContext& ctx, const std::optional<std::vector<float>>& now) {
  if (ctx.vector == nullptr || !ctx.vector->values || now == ctx.vector->values ||
      !ctx.entry.embedding_hash) {
    return;
  }
  const auto hash = VexlorDB::embedding_hash(*ctx.vector->values);
  if (!std::equal(hash.begin(), hash.end(), ctx.entry.embedding_hash->begin(),
                  ctx.entry.embedding_hash->end())) {
    return;
  }
  ctx.logged.bytes = encrypt_embedding(ctx.db.encryption(), serialize_f32(*ctx.vector->values));
  ctx.logged.generation = static_cast<int64_t>(ctx.state.generation);
}

// The vector memory `rid` holds here; none when it holds none or it does not
// open.
std::optional<std::vector<float>> stored_vector_of(EntryContext& ctx, const std::string& rid) {
  CachedStatement st =
      cached_statement(ctx.conn, "SELECT embedding FROM memories WHERE rid = ?1");
  st->bind(1, rid);
  if (!st->step() || st->is_null(0)) return std::nullopt;
  try {
    return open_stored_vector(ctx.db.encryption(), st->column_blob(0));
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
}

// A memory whose row this entry has just written takes what arrived before
// it and changed nothing then, so that it ends as on the databases where it
// came first: the corrections of it (applied in clock order), the
// consolidation that names it as a source, then a forget of it, or the
// resolution in force of a conflict it lost. After the commit it joins the
// vector index (or waits for a vector) and the scoring cache, unless it is
// forgotten (it then keeps its vector, or waits for one, in case a later
// resolution brings it back).
void publish_new_memory(EntryContext& ctx, const std::string& rid, ScoringRow row) {
  std::optional<std::vector<float>> vector =
      ctx.vector != nullptr ? ctx.vector->values : std::nullopt;
  std::vector<LoggedEntry> corrections;
  std::optional<double> forgotten_at;
  for (LoggedEntry& e : logged_changes_of(ctx, rid)) {
    if (e.op_type == "correct") {
      corrections.push_back(std::move(e));
    } else if (!forgotten_at && !forget_of_a_resolution(e.payload) &&
               text_or(e.payload, "rid", "") == rid) {
      forgotten_at = forget_time(e.payload, e.timestamp);
    }
  }
  vector = apply_logged_corrections(ctx, rid, corrections, std::move(vector), &row);
  keep_entry_vector(ctx, vector);
  if (std::optional<std::string> into = holding_consolidation(ctx.conn, rid)) {
    row.consolidation_status = "consolidated";
    row.importance *= kHeldImportanceFactor;
    run_cached(ctx.conn,
               "UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
               "importance = ?2 WHERE rid = ?3",
               *into, row.importance, rid);
  }
  const bool forgotten = forgotten_at ? tombstone_in_tx(ctx, rid, *forgotten_at, std::nullopt)
                                      : forget_if_resolution_lost(ctx, rid);
  if (forgotten) {
    if (!vector) ctx.touched.awaiting_vector.push_back(rid);
    return;
  }
  // The summaries made from it serve its text again.
  settle_summaries(ctx, rid);
  if (vector) {
    ctx.after_commit.push_back(
        [&vectors = ctx.vectors, rid, ns = row.namespace_, values = std::move(*vector)]() mutable {
          vectors.add(rid, ns, std::move(values));
        });
  } else {
    ctx.touched.awaiting_vector.push_back(rid);
  }
  ctx.after_commit.push_back([&db = ctx.db, rid, row = std::move(row)]() mutable {
    db.cache_insert(rid, std::move(row));
  });
  ctx.touched.memories.push_back(rid);
}

void note_apply(Connection& conn, std::string_view rid, std::string_view op_type,
                const std::string& source_actor) {
  try {
    CachedStatement st = cached_statement(
        conn,
        "INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
        "VALUES (?1, ?2, ?3, ?4)");
    st->bind_all(rid, op_type, source_actor, now_secs());
    st->run();
  } catch (const VexlorDbError& e) {
    LOG_DEBUG("vexlordb::replication", "apply-log row not written",
              {{"rid", std::string(rid)}, {"error", e.message()}});
  }
}

// ---- record, record_with_rid ------------------------------------------------

// The row's idempotency key: the payload's, in the form this database
// stores keys in (engine/idempotency.h).
std::optional<std::string> stored_idempotency_key(const EncryptionProvider* enc,
                                                  const nlohmann::json& p) {
  const std::optional<std::string> key = opt_text(p, "idempotency_key");
  if (!key) return std::nullopt;
  return idempotency::stored_key(enc, *key);
}

// A consolidation's summary whose "consolidate" entry arrived before its
// "record" entry was made from the former, which names neither its
// namespace nor its time of creation, and may carry another importance
// than the record (the one the consolidation planned, before the
// namespace's calibration, from a database of the previous version). The
// record decides them, as on the database where the summary was made: its
// importance is the one the summary was given, unless a correction here
// has set one since (the revisions before that correction take it as
// their prior importance), demoted while a consolidation holds it.
void take_summary_record(EntryContext& ctx, const std::string& rid, const ScoringRow& recorded) {
  if (cached_opt_text(ctx.conn, "SELECT op_type FROM replication_apply_log WHERE rid = ?1", rid) !=
      "consolidate") {
    return;
  }
  double importance = 0;
  std::optional<std::string> held_by;
  {
    CachedStatement st = cached_statement(
        ctx.conn, "SELECT importance, consolidated_into FROM memories WHERE rid = ?1");
    st->bind(1, rid);
    if (!st->step()) return;
    importance = st->checked_double(0);
    held_by = st->checked_opt_text(1);
  }
  const std::vector<HistoryCorrection> corrections = logged_corrections_of(ctx, rid);
  refold_revisions(ctx, rid, corrections, nullptr, recorded.importance);
  const bool corrected = std::any_of(
      corrections.begin(), corrections.end(), [](const HistoryCorrection& c) {
        return member_number(c.payload, "new_importance").has_value();
      });
  if (!corrected) {
    importance = held_by ? recorded.importance * kHeldImportanceFactor : recorded.importance;
  }
  run_cached(ctx.conn,
             "UPDATE memories SET importance = ?1, created_at = ?2, namespace = ?3 WHERE rid = ?4",
             importance, recorded.created_at, recorded.namespace_, rid);
  ctx.after_commit.push_back(
      [&db = ctx.db, rid, importance, created = recorded.created_at, ns = recorded.namespace_] {
        db.scoring_cache().with_write([&](ScoringWriter& rows) {
          rows.update(rid, [&](ScoringRow& row) {
            row.importance = importance;
            row.created_at = created;
            row.namespace_ = ns;
          });
        });
      });
}

void materialize_record(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string rid = text_or(p, "rid", "");
  if (rid.empty()) return;
  const EncryptionProvider* enc = ctx.db.encryption();
  std::optional<double> created = member_number(p, "created_at");
  if (!created) {
    const std::optional<double> micros = member_number(p, "created_at_unix_micros");
    created = micros ? *micros / 1'000'000.0 : 0.0;
  }
  ScoringRow row{.created_at = *created,
                 .importance = number_or(p, "importance", 0.5),
                 .half_life = number_or(p, "half_life", 604800.0),
                 .last_access = *created,
                 .valence = number_or(p, "valence", 0.0),
                 .consolidation_status = "active",
                 .memory_type = text_or(p, "type", "episodic"),
                 .namespace_ = text_or(p, "namespace", "default"),
                 .access_count = 0,
                 .certainty = number_or(p, "certainty", 0.8),
                 .domain = text_or(p, "domain", "general"),
                 .source = text_or(p, "source", "user"),
                 .emotional_state = opt_text(p, "emotional_state")};
  const double updated = number_or(p, "updated_at", *created);
  const StoredVector vector = stored_vector(ctx);
  CachedStatement insert = cached_statement(
      ctx.conn,
      "INSERT OR IGNORE INTO memories (rid, type, text, created_at, updated_at, importance, "
      "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
      "emotional_state, idempotency_key, origin_actor, embedding, embedding_generation) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
  insert->bind_all(rid, row.memory_type, encrypt_text(enc, text_or(p, "text", "")), row.created_at,
                   updated, row.importance, row.half_life, row.last_access, row.valence,
                   encrypt_text(enc, json_text_or(p, "metadata", "{}")), row.namespace_,
                   row.certainty, row.domain, encrypt_text(enc, row.source),
                   encrypt_opt_text(enc, row.emotional_state), stored_idempotency_key(enc, p),
                   opt_text(p, "origin_actor"), vector.bytes, vector.generation);
  const int64_t inserted = insert->run();
  // A row that was there already (the same memory from another entry) keeps
  // its own state, and the caches with it; a summary made from its
  // consolidation's entry takes what only the record tells, and when it
  // serves another vector by now (some of its sources are forgotten), the
  // entry keeps the one it came with, which export sends with it.
  if (inserted > 0) {
    // Each database reads its own memories' statements.
    readings::write_readings_of_text_in_tx(ctx.conn, enc, rid, text_or(p, "text", ""));
    publish_new_memory(ctx, rid, std::move(row));
  } else {
    take_summary_record(ctx, rid, row);
    keep_entry_vector(ctx, stored_vector_of(ctx, rid));
  }
  note_apply(ctx.conn, rid, "record", ctx.entry.origin_actor);
}

// ---- forget -----------------------------------------------------------------

void materialize_forget(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string rid = text_or(p, "rid", "");
  if (rid.empty()) return;
  if (forget_of_a_resolution(p)) return;
  if (!tombstone_in_tx(ctx, rid, forget_time(p, ctx.entry.timestamp), std::nullopt)) {
    // Forgotten already, perhaps as the loser of a resolution that a later
    // one could undo: a forget makes the tombstone final.
    run_cached(
        ctx.conn,
        "UPDATE memories SET tombstone_reason = NULL WHERE rid = ?1 AND consolidation_status = "
        "'tombstoned' AND tombstone_reason IS NOT NULL",
        rid);
  }
}

// ---- consolidate ----------------------------------------------------------

// The namespace of a consolidation's summary: the payload's, else the first
// source's that this database holds, else "default" (a summary that arrives
// before all its sources, from an entry that names no namespace).
std::string consolidation_namespace(Connection& conn, const nlohmann::json& p,
                                    const std::vector<std::string>& sources) {
  if (std::optional<std::string> ns = member_text(p, "namespace")) return *ns;
  CachedStatement st = cached_statement(conn, "SELECT namespace FROM memories WHERE rid = ?1");
  for (const std::string& source : sources) {
    st->reset();
    st->bind(1, source);
    if (st->step()) return st->checked_text(0);
  }
  return "default";
}

void materialize_consolidate(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string rid = text_or(p, "consolidated_rid", "");
  const std::vector<std::string> sources = string_list(p, "source_rids");
  if (rid.empty() || sources.empty()) return;
  const std::string text = text_or(p, "text", "");
  if (!text.empty()) {
    const EncryptionProvider* enc = ctx.db.encryption();
    // Created when it was made at its origin (the consolidation time its
    // metadata and its record name), so every database agrees.
    const double created =
        p.contains("metadata")
            ? member_number(p["metadata"], "consolidation_time").value_or(ctx.entry.timestamp)
            : ctx.entry.timestamp;
    ScoringRow row{.created_at = created,
                   .importance = number_or(p, "importance", 0.5),
                   .half_life = number_or(p, "half_life", 604800.0),
                   .last_access = created,
                   .valence = number_or(p, "valence", 0.0),
                   .consolidation_status = "active",
                   .memory_type = "semantic",
                   .namespace_ = consolidation_namespace(ctx.conn, p, sources),
                   .access_count = 0,
                   .certainty = 0.8,
                   .domain = "general",
                   .source = "user",
                   .emotional_state = std::nullopt};
    const StoredVector vector = stored_vector(ctx);
    const int64_t inserted = run_cached(
        ctx.conn,
        "INSERT OR IGNORE INTO memories (rid, type, text, created_at, updated_at, importance, "
        "half_life, last_access, valence, metadata, namespace, embedding, embedding_generation) "
        "VALUES (?1, 'semantic', ?2, ?3, ?3, ?4, ?5, ?3, ?6, ?7, ?8, ?9, ?10)",
        rid, encrypt_text(enc, text), created, row.importance, row.half_life, row.valence,
        encrypt_text(enc, json_text_or(p, "metadata", "{}")), row.namespace_, vector.bytes,
        vector.generation);
    note_apply(ctx.conn, rid, "consolidate", ctx.entry.origin_actor);
    if (inserted > 0) publish_new_memory(ctx, rid, std::move(row));
  }
  CachedStatement member = cached_statement(
      ctx.conn,
      "INSERT OR IGNORE INTO consolidation_members (consolidation_rid, source_rid, hlc, "
      "actor_id) VALUES (?1, ?2, ?3, ?4)");
  for (const std::string& source : sources) {
    member->reset();
    member->bind_all(rid, source, std::span<const uint8_t>(ctx.entry.hlc), ctx.entry.origin_actor);
    member->run();
  }
  settle_holders(ctx, rid, sources);
  // What the summary serves follows from this entry and its sources' states
  // here (some may be forgotten already), and so does what the summaries
  // above it serve, when it was a source of theirs. The entry's log row
  // keeps the vector it came with, which the summary takes back with the
  // entry's text.
  if (settle_summaries(ctx, rid) && ctx.vector != nullptr && ctx.vector->values &&
      !ctx.logged.bytes) {
    ctx.logged.bytes = encrypt_embedding(ctx.db.encryption(), serialize_f32(*ctx.vector->values));
    ctx.logged.generation = static_cast<int64_t>(ctx.state.generation);
  }
}

// ---- link, unlink -----------------------------------------------------------

void record_supersede_merge(EntryContext& ctx, const std::string& target_rid, double created_at,
                            const memories::SupersedesFold& fold) {
  if (fold.rejected_candidates.empty() || !fold.selected_candidate) return;
  std::vector<std::string> edges;
  for (const auto& [link_id, source] : fold.rejected_candidates) edges.push_back(link_id);
  edges.push_back(fold.selected_candidate->first);
  std::sort(edges.begin(), edges.end());
  std::string joined;
  for (const std::string& e : edges) joined += (joined.empty() ? "" : "+") + e;
  // Keys in this order: edges, kind, predecessor, selected_edge.
  nlohmann::json reason = nlohmann::json::object();
  reason["edges"] = edges;
  reason["kind"] = "supersede_merge";
  reason["predecessor"] = target_rid;
  reason["selected_edge"] = fold.selected_candidate->first;
  // Every database that holds the same competing links derives the same id
  // and keeps one row, the first detection's (materialize_conflict_detect);
  // the row takes the clock and origin of its own "conflict_detect" entry,
  // as the databases that receive it store them. Whether links compete here depends on what else arrived first (a
  // competitor whose record was forgotten is no candidate), so the conflict
  // is also logged, and reaches the databases where they never competed.
  const std::string conflict_id = str_cat("supersede_merge:", target_rid, ":", joined);
  const std::string reason_text = payload_text(reason);
  SavepointGuard unit(ctx.conn, "supersede_merge");
  try {
    const int64_t inserted = run_cached(
        ctx.conn,
        "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, "
        "memory_a, memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) "
        "VALUES (?1, 'supersede_merge', 'high', 'open', ?2, ?3, ?4, 'structural', ?5, ?6, ?7)",
        conflict_id, fold.selected_candidate->second, fold.rejected_candidates.front().second,
        created_at, encrypt_text(ctx.db.encryption(), reason_text),
        std::span<const uint8_t>(ctx.entry.hlc), ctx.entry.origin_actor);
    if (inserted > 0) {
      nlohmann::json payload = {{"conflict_id", conflict_id},
                                {"conflict_type", "supersede_merge"},
                                {"priority", "high"},
                                {"memory_a", fold.selected_candidate->second},
                                {"memory_b", fold.rejected_candidates.front().second},
                                {"entity", nullptr},
                                {"rel_type", nullptr},
                                {"detected_at", created_at},
                                {"detected_by", "structural"},
                                {"detection_reason", reason_text}};
      seal_payload(ctx.db.encryption(), payload, {"detection_reason", "entity"});
      conflicts::stamp_with_entry(
          ctx.conn, conflict_id,
          ctx.db.log_op_in_tx(ctx.conn, "conflict_detect", conflict_id, payload, std::nullopt,
                              std::nullopt, ctx.db.applied_generation()));
    }
    unit.release();
  } catch (const VexlorDbError& e) {
    LOG_WARN("vexlordb::replication", "supersede_merge conflict not recorded",
             {{"target_rid", target_rid}, {"error", e.message()}});
  }
}

// True when this log holds an unlink of the link (source, target, type)
// made after `hlc`: it arrived first and found no link to take away.
bool unlinked_after(EntryContext& ctx, const std::string& source, const std::string& target,
                    const std::string& type, std::span<const uint8_t> hlc) {
  CachedStatement st = cached_statement(
      ctx.conn,
      "SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = 'unlink' AND hlc > ?2");
  st->bind_all(source, hlc);
  while (st->step()) {
    const std::optional<nlohmann::json> p = opened_payload(ctx, st->column_text(0));
    if (p && text_or(*p, "source_rid", "") == source && text_or(*p, "target_rid", "") == target &&
        text_or(*p, "link_type", "") == type) {
      return true;
    }
  }
  return false;
}

// A link of one (source, target, type) ends the same whatever order its
// links and unlinks arrive in: the newest of them by clock decides. An
// unlink takes away the links made before it (a supersedes link is
// retracted, another deleted), and a link that an unlink made after it
// (received first) takes away is not stored, or stored retracted. Of two
// links of the triple (one made again after an unlink, or made on two
// databases at once), the newer holds the row.
void materialize_link(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string source = text_or(p, "source_rid", "");
  const std::string target = text_or(p, "target_rid", "");
  const std::string type = text_or(p, "link_type", "");
  if (source.empty() || target.empty() || type.empty()) return;
  const double created_at = number_or(p, "created_at", ctx.entry.timestamp);
  const std::optional<std::string> edge_id = member_text(p, "edge_id");
  const std::string link_id =
      edge_id ? *edge_id : name_derived_id(str_cat("link:", ctx.entry.op_id));
  std::vector<uint8_t> hlc = ctx.entry.hlc;
  if (std::optional<std::string> hex = member_text(p, "edge_hlc_hex")) {
    if (std::optional<std::vector<uint8_t>> decoded = hex_decode(*hex)) hlc = std::move(*decoded);
  }
  const bool supersedes = type == "supersedes";
  const bool unlinked = unlinked_after(ctx, source, target, type, hlc);
  if (unlinked && !supersedes) {
    note_apply(ctx.conn, source, "link", ctx.entry.origin_actor);
    return;
  }
  const char* selection =
      supersedes ? (unlinked ? "retracted" : "rejected_conflict") : "selected";
  std::optional<std::pair<std::string, std::vector<uint8_t>>> stored;
  {
    CachedStatement st = cached_statement(
        ctx.conn,
        "SELECT link_id, hlc FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 AND "
        "link_type = ?3");
    st->bind_all(source, target, type);
    if (st->step()) stored.emplace(st->checked_text(0), st->column_blob(1));
  }
  bool inserted = false;
  if (!stored) {
    // A record forgotten here (perhaps concurrently with the link) leaves
    // the link broken, as a forget that came after it would have.
    inserted = run_cached(
        ctx.conn,
        "INSERT OR IGNORE INTO record_links (link_id, source_rid, target_rid, link_type, status, "
        "selection_state, created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, CASE WHEN "
        "EXISTS (SELECT 1 FROM memories WHERE rid = ?2 AND consolidation_status = 'tombstoned') "
        "THEN 'broken_source_forgotten' WHEN EXISTS (SELECT 1 FROM memories WHERE rid = ?3 AND "
        "consolidation_status = 'tombstoned') THEN 'broken_target_forgotten' ELSE 'active' END, "
        "?5, ?6, ?7, ?8)",
        link_id, source, target, type, selection, created_at, std::span<const uint8_t>(hlc),
        ctx.entry.origin_actor) > 0;
  } else if (hlc > stored->second) {
    // The row's status follows its records, which are the same.
    run_cached(ctx.conn,
               "UPDATE OR IGNORE record_links SET link_id = ?1, created_at = ?2, hlc = ?3, "
               "origin_actor = ?4, selection_state = CASE WHEN ?5 THEN ?6 ELSE selection_state "
               "END WHERE link_id = ?7",
               link_id, created_at, std::span<const uint8_t>(hlc), ctx.entry.origin_actor,
               static_cast<int64_t>(supersedes), selection, stored->first);
  }
  if (supersedes) {
    // One new candidate is folded in; a row that changed (a newer link of
    // the triple) refolds its chain.
    record_supersede_merge(ctx, target, created_at,
                           inserted ? memories::fold_in_candidate(ctx.conn, link_id, source, target)
                                    : memories::refold_supersedes_target(ctx.conn, target));
  }
  note_apply(ctx.conn, source, "link", ctx.entry.origin_actor);
}

void materialize_unlink(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string source = text_or(p, "source_rid", "");
  const std::string target = text_or(p, "target_rid", "");
  const std::string type = text_or(p, "link_type", "");
  if (source.empty() || target.empty() || type.empty()) return;
  const std::span<const uint8_t> hlc(ctx.entry.hlc);
  if (type == "supersedes") {
    const int64_t changed = run_cached(
        ctx.conn,
        "UPDATE record_links SET selection_state = 'retracted' WHERE source_rid = ?1 AND "
        "target_rid = ?2 AND link_type = ?3 AND selection_state != 'retracted' AND hlc < ?4",
        source, target, type, hlc);
    if (changed > 0) memories::refold_supersedes_target(ctx.conn, target);
    return;
  }
  run_cached(ctx.conn,
             "DELETE FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 AND link_type = "
             "?3 AND hlc < ?4",
             source, target, type, hlc);
}

using Handler = void (*)(EntryContext&);

struct HandlerEntry {
  std::string_view op_type;
  Handler handler;
};

constexpr HandlerEntry kHandlers[] = {
    {"record", &materialize_record},
    {"record_with_rid", &materialize_record},
    {"correct", &materialize_correct},
    {"forget", &materialize_forget},
    {"consolidate", &materialize_consolidate},
    {"link", &materialize_link},
    {"unlink", &materialize_unlink},
    {"relate", &materialize_relate},
    {"conflict_detect", &materialize_conflict_detect},
    {"conflict_resolve", &materialize_conflict_resolve},
    {"pattern_upsert", &materialize_pattern_upsert},
    {"trigger_fire", &materialize_trigger_fire},
    {"trigger_ack", &materialize_trigger_state},
    {"trigger_act", &materialize_trigger_state},
    {"trigger_deliver", &materialize_trigger_state},
    {"trigger_dismiss", &materialize_trigger_state},
};

const HandlerEntry* find_handler(std::string_view op_type) {
  for (const HandlerEntry& h : kHandlers) {
    if (h.op_type == op_type) return &h;
  }
  return nullptr;
}

}  // namespace

void materialize(EntryContext& ctx) {
  if (const HandlerEntry* h = find_handler(ctx.entry.op_type)) h->handler(ctx);
}

bool materialises(std::string_view op_type) { return find_handler(op_type) != nullptr; }

std::optional<std::string> memory_text_needing_vector(const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  if (is_record_type(entry.op_type)) {
    if (text_or(p, "rid", "").empty()) return std::nullopt;
    return text_or(p, "text", "");
  }
  if (entry.op_type == "consolidate") {
    std::string text = text_or(p, "text", "");
    if (text.empty() || text_or(p, "consolidated_rid", "").empty() ||
        string_list(p, "source_rids").empty()) {
      return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

bool tombstone_in_tx(EntryContext& ctx, const std::string& rid, double updated_at,
                     const std::optional<std::string>& reason) {
  const std::optional<std::string> ns =
      cached_opt_text(ctx.conn, "SELECT namespace FROM memories WHERE rid = ?1", rid);
  // As the local forget, which also makes final the tombstone of a summary
  // whose sources are forgotten.
  const int64_t changed = run_cached(
      ctx.conn,
      "UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1, "
      "tombstone_reason = ?2 WHERE rid = ?3 AND (consolidation_status IS NOT 'tombstoned' OR "
      "tombstone_reason = ?4)",
      updated_at, reason, rid, memories::kSourcesForgottenReason);
  const int64_t broken = memories::break_record_links(ctx.conn, rid);
  // Links that arrived before the record (a forget of it waits for it) are
  // broken now, and their chains refolded now.
  if (changed > 0 || broken > 0) memories::refold_chains_around(ctx.conn, rid);
  if (changed == 0) return false;
  settle_summaries(ctx, rid);
  // A vector queued for it by an earlier entry of the run is not indexed.
  ctx.after_commit.push_back([&db = ctx.db, &vectors = ctx.vectors, rid, ns] {
    vectors.withdraw(rid);
    const uint64_t seq = db.next_delta_seq();
    db.search_state()->delta->tombstone(rid, seq);
    if (ns) db.bump_visible_seq(*ns, seq);
    db.with_graph_write([&](GraphIndex& graph) { graph.unlink_memory(rid); });
    db.cache_remove(rid);
  });
  return true;
}

bool settle_summaries(EntryContext& ctx, const std::string& rid, bool above_only) {
  memories::SummaryEffects effects;
  memories::settle_summaries_from(ctx.db, ctx.conn, rid, effects, above_only);
  if (effects.empty()) return false;
  // In entry order with the run's other steps; the new vectors queued after
  // those the run's earlier entries queued, so they decide.
  ctx.after_commit.push_back(
      [&db = ctx.db, &vectors = ctx.vectors, effects = std::move(effects)]() mutable {
        for (const memories::SummaryEffects::Removal& r : effects.removals) {
          vectors.withdraw(r.rid);
        }
        memories::publish_summary_effects(db, effects, [&](memories::SummaryEffects::Vector&& v) {
          vectors.add(std::move(v.rid), std::move(v.namespace_), std::move(v.values));
        });
      });
  return true;
}

std::optional<std::string> cached_opt_text(Connection& conn, std::string_view sql,
                                           std::string_view param) {
  CachedStatement st = cached_statement(conn, sql);
  st->bind(1, param);
  if (!st->step()) return std::nullopt;
  return st->checked_opt_text(0);
}

std::string text_or(const nlohmann::json& p, const char* key, std::string_view fallback) {
  std::optional<std::string> v = member_text(p, key);
  return v ? std::move(*v) : std::string(fallback);
}

double number_or(const nlohmann::json& p, const char* key, double fallback) {
  return member_number(p, key).value_or(fallback);
}

std::optional<std::string> opt_text(const nlohmann::json& p, const char* key) {
  return member_text(p, key);
}

std::string json_text_or(const nlohmann::json& p, const char* key, std::string_view fallback) {
  if (!p.is_object()) return std::string(fallback);
  auto it = p.find(key);
  return it == p.end() ? std::string(fallback) : payload_text(*it);
}

std::vector<std::string> string_list(const nlohmann::json& p, const char* key) {
  std::vector<std::string> out;
  if (!p.is_object()) return out;
  auto it = p.find(key);
  if (it == p.end() || !it->is_array()) return out;
  for (const nlohmann::json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace vexlordb::replication
