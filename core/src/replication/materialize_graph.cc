// The handlers of graph, conflict, pattern and trigger entries: "relate",
// "conflict_detect", "conflict_resolve", "pattern_upsert", "trigger_fire"
// and the four trigger delivery states.

#include <algorithm>
#include <functional>
#include <tuple>

#include "base/ids.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "conflicts/conflict_store.h"
#include "conflicts/edge_conflicts.h"
#include "conflicts/resolution.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "engine/oplog_payload.h"
#include "engine/savepoint.h"
#include "knowledge/graph.h"
#include "memories/forget.h"
#include "memories/supersedes.h"
#include "replication/materialize.h"
#include "replication/publish.h"
#include "replication/replicated_correct.h"
#include "replication/vectors.h"

namespace vexlordb::replication {

namespace {

constexpr std::string_view kGraphTarget = "vexlordb::replication";

bool is_keep(std::string_view strategy) {
  return strategy == conflicts::kStrategyKeepA || strategy == conflicts::kStrategyKeepB;
}

// Brings back a memory that a resolution of conflict `conflict_id` forgot,
// when nothing else forgot it since; its record links, caches, vector and
// graph links follow. A memory that the resolution in force of another
// conflict forgets too stays forgotten, now for that conflict, so that
// whichever of the two resolutions arrived first, the memory ends alike.
void revive(EntryContext& ctx, const std::string& rid, const std::string& conflict_id) {
  const std::string reason = conflicts::conflict_tombstone_reason(conflict_id);
  if (auto other = resolution_forgetting(ctx.conn, ctx.db.encryption(), rid, conflict_id)) {
    run_cached(ctx.conn,
               "UPDATE memories SET tombstone_reason = ?1 WHERE rid = ?2 AND "
               "consolidation_status = 'tombstoned' AND tombstone_reason = ?3",
               conflicts::conflict_tombstone_reason(other->first), rid, reason);
    return;
  }
  const int64_t changed = run_cached(
      ctx.conn,
      "UPDATE memories SET consolidation_status = CASE WHEN consolidated_into IS NULL THEN "
      "'active' ELSE 'consolidated' END, tombstone_reason = NULL WHERE rid = ?1 AND "
      "consolidation_status = 'tombstoned' AND tombstone_reason = ?2",
      rid, reason);
  if (changed == 0) return;
  // Its links take the status their records' states give them.
  memories::restore_record_links(ctx.conn, rid);
  memories::refold_chains_around(ctx.conn, rid);
  // The summaries made from it serve its text again.
  settle_summaries(ctx, rid);
  std::optional<std::vector<float>> vector;
  bool hot = false;
  {
    CachedStatement st = cached_statement(
        ctx.conn, "SELECT embedding, storage_tier = 'hot' FROM memories WHERE rid = ?1");
    st->bind(1, rid);
    if (st->step()) {
      hot = st->column_int64(1) != 0;
      if (!st->is_null(0)) {
        try {
          vector = open_stored_vector(ctx.db.encryption(), st->column_blob(0));
        } catch (const VexlorDbError& e) {
          LOG_WARN(kGraphTarget, "revived memory's vector does not open; not indexed",
                   {{"rid", rid}, {"error", e.message()}});
        }
      }
    }
  }
  // Corrections change a forgotten memory too; those a log written before
  // that kept without applying take effect now, as where it was never
  // forgotten.
  std::vector<LoggedEntry> corrections;
  for (LoggedEntry& e : logged_changes_of(ctx, rid)) {
    if (e.op_type == "correct") corrections.push_back(std::move(e));
  }
  const bool had_vector = vector.has_value();
  vector = apply_logged_corrections(ctx, rid, corrections, std::move(vector), nullptr);
  if (had_vector && !vector) ctx.touched.awaiting_vector.push_back(rid);
  std::optional<ScoringRow> row = load_scoring_row(ctx.conn, ctx.db.encryption(), rid);
  std::vector<std::string> names;
  {
    CachedStatement st =
        cached_statement(ctx.conn, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
    st->bind(1, rid);
    while (st->step()) {
      if (std::optional<std::string> name = intact_link_name(*st, 0, rid)) {
        names.push_back(std::move(*name));
      }
    }
  }
  ctx.after_commit.push_back([&db = ctx.db, &vectors = ctx.vectors, rid, row = std::move(row),
                              vector = std::move(vector), hot,
                              names = std::move(names)]() mutable {
    if (!row) return;
    if (hot && vector && vector->size() == db.search_state()->provenance.dim()) {
      vectors.add(rid, row->namespace_, std::move(*vector));
    }
    db.with_graph_write([&](GraphIndex& g) {
      for (const std::string& name : names) g.link_memory(rid, name);
    });
    db.cache_insert(rid, std::move(*row));
  });
  ctx.touched.memories.push_back(rid);
}

// Puts the resolution `p` of conflict `id` in force: the conflict (when this
// database holds it) takes its outcome, `earlier_loser` (the loser of the
// resolution it replaces) comes back and its own loser is forgotten.
void settle(EntryContext& ctx, const std::string& id, const nlohmann::json& p,
            const std::optional<std::string>& earlier_loser) {
  const std::optional<bool> dismissed = member_bool(p, "dismissed");
  const double resolved_at = number_or(p, "resolved_at", 0.0);
  const std::optional<std::string> note = opt_text(p, "resolution_note");
  run_cached(ctx.conn,
             "UPDATE conflicts SET status = ?1, resolved_at = ?2, resolved_by = ?3, strategy = ?4, "
             "winner_rid = ?5, resolution_note = ?6 WHERE conflict_id = ?7",
             dismissed.value_or(false) ? conflicts::kStatusDismissed : conflicts::kStatusResolved,
             resolved_at, text_or(p, "resolved_by", ""), text_or(p, "strategy", ""),
             opt_text(p, "winner_rid"),
             note ? std::optional(encrypt_text(ctx.db.encryption(), *note)) : std::nullopt, id);
  const std::optional<std::string> loser = keep_loser(p);
  if (earlier_loser && earlier_loser != loser) revive(ctx, *earlier_loser, id);
  if (loser && loser != earlier_loser) {
    tombstone_in_tx(ctx, *loser, resolved_at, conflicts::conflict_tombstone_reason(id));
  }
}

// The rows of this database that name a claim by its id follow it to its
// new id: the warrant moves' input, output and side-effect edges (a move
// that names both ids keeps one row).
void rekey_claim(Connection& conn, const std::string& from, const std::string& to) {
  for (std::string_view sql :
       {"UPDATE OR REPLACE move_input_edge SET claim_id = ?1 WHERE claim_id = ?2",
        "UPDATE OR REPLACE move_output_edge SET claim_id = ?1 WHERE claim_id = ?2",
        "UPDATE OR REPLACE move_side_effect_edge SET claim_id = ?1 WHERE claim_id = ?2"}) {
    run_cached(conn, sql, to, from);
  }
}

// The claim of a replicated relation (the key's other columns at their
// defaults): a new one, or the stored one when the relation is newer by
// time, then weight, then id. The newest relation of an edge gives the claim
// its weight, time and id, so every database ends with the same claim under
// the same id; an id that another claim holds is not taken.
void upsert_relation_claim(Connection& conn, const std::string& edge_id, const std::string& src,
                           const std::string& dst, const std::string& rel_type, double weight,
                           double created_at) {
  struct Stored {
    std::string id;
    double weight;
    double created_at;
  };
  std::optional<Stored> stored;
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT claim_id, weight, created_at FROM claims WHERE src = ?1 AND dst = ?2 AND "
        "rel_type = ?3 AND extractor = 'manual' AND polarity = 1 AND namespace = 'default'");
    st->bind_all(src, dst, rel_type);
    if (st->step()) {
      stored = Stored{st->checked_text(0), st->checked_double(1), st->checked_double(2)};
    }
  }
  if (!stored) {
    run_cached(conn,
               "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, "
               "?2, ?3, ?4, ?5, ?6)",
               edge_id, src, dst, rel_type, weight, created_at);
    return;
  }
  if (std::tie(created_at, weight, edge_id) <=
      std::tie(stored->created_at, stored->weight, stored->id)) {
    return;
  }
  const bool id_free =
      edge_id == stored->id ||
      !cached_opt_text(conn, "SELECT claim_id FROM claims WHERE claim_id = ?1", edge_id);
  const std::string& id = id_free ? edge_id : stored->id;
  run_cached(conn,
             "UPDATE claims SET weight = ?1, created_at = ?2, claim_id = ?3 WHERE claim_id = ?4",
             weight, created_at, id, stored->id);
  if (id != stored->id) rekey_claim(conn, stored->id, id);
}

// The delivery state only moves forward: pending, delivered, acknowledged,
// acted; dismissed from any of the first three. The first of the payload's
// times selects the move.
void advance_trigger(Connection& conn, const std::string& id, const nlohmann::json& p) {
  struct Step {
    const char* key;
    const char* sql;
  };
  static constexpr Step kSteps[] = {
      {"dismissed_at",
       "UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE trigger_id = ?2 AND "
       "status IN ('pending', 'delivered', 'acknowledged')"},
      {"acted_at",
       "UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = ?2 AND status "
       "IN ('delivered', 'acknowledged')"},
      {"acknowledged_at",
       "UPDATE trigger_log SET status = 'acknowledged', acknowledged_at = ?1 WHERE trigger_id = "
       "?2 AND status = 'delivered'"},
      {"delivered_at",
       "UPDATE trigger_log SET status = 'delivered', delivered_at = ?1 WHERE trigger_id = ?2 AND "
       "status = 'pending'"},
  };
  for (const Step& step : kSteps) {
    if (std::optional<double> at = member_number(p, step.key)) {
      run_cached(conn, step.sql, *at, id);
      return;
    }
  }
}

}  // namespace

std::optional<std::string> keep_loser(const nlohmann::json& resolution) {
  if (!is_keep(text_or(resolution, "strategy", ""))) return std::nullopt;
  return opt_text(resolution, "loser_rid");
}

std::optional<ResolutionInForce> resolution_in_force(Connection& conn,
                                                     const EncryptionProvider* enc,
                                                     const std::string& conflict_id) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT hlc, op_id, payload FROM oplog WHERE target_rid = ?1 AND op_type = "
      "'conflict_resolve' AND hlc IS NOT NULL ORDER BY hlc DESC, op_id DESC LIMIT 1");
  st->bind(1, conflict_id);
  if (!st->step()) return std::nullopt;
  // A payload that does not open names no loser: none is revived.
  return ResolutionInForce{
      st->column_blob(0), st->checked_text(1),
      opened_payload_of(enc, st->column_text(2)).value_or(nlohmann::json::object())};
}

std::optional<Detection> first_logged_detection(Connection& conn,
                                                const std::string& conflict_id) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT hlc, op_id, origin_actor, payload FROM oplog WHERE target_rid = ?1 AND op_type = "
      "'conflict_detect' AND hlc IS NOT NULL ORDER BY hlc, op_id LIMIT 1");
  st->bind(1, conflict_id);
  if (!st->step()) return std::nullopt;
  return Detection{st->column_blob(0), st->checked_text(1), st->checked_text(2),
                   st->column_text(3)};
}

void take_detection(Connection& conn, const EncryptionProvider* enc,
                    const std::string& conflict_id, const nlohmann::json& p,
                    std::span<const uint8_t> hlc, const std::string& origin_actor) {
  run_cached(conn,
             "UPDATE conflicts SET memory_a = ?1, memory_b = ?2, entity = ?3, rel_type = ?4, "
             "detected_at = ?5, detected_by = ?6, detection_reason = ?7, hlc = ?8, "
             "origin_actor = ?9 WHERE conflict_id = ?10",
             text_or(p, "memory_a", ""), text_or(p, "memory_b", ""), opt_text(p, "entity"),
             opt_text(p, "rel_type"), number_or(p, "detected_at", 0.0),
             text_or(p, "detected_by", ""),
             encrypt_text(enc, text_or(p, "detection_reason", "")), hlc, origin_actor,
             conflict_id);
}

std::optional<std::pair<std::string, ResolutionInForce>> resolution_forgetting(
    Connection& conn, const EncryptionProvider* enc, const std::string& rid,
    const std::string& except) {
  std::vector<std::string> ids;
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT conflict_id FROM conflicts WHERE (memory_a = ?1 OR memory_b = ?1) AND status = "
        "?2 AND strategy IN (?3, ?4) AND winner_rid IS NOT ?1 AND conflict_id != ?5 ORDER BY "
        "conflict_id");
    st->bind_all(rid, conflicts::kStatusResolved, conflicts::kStrategyKeepA,
                 conflicts::kStrategyKeepB, except);
    while (st->step()) ids.push_back(st->checked_text(0));
  }
  for (std::string& id : ids) {
    std::optional<ResolutionInForce> in_force = resolution_in_force(conn, enc, id);
    if (in_force && keep_loser(in_force->payload) == rid) {
      return std::pair(std::move(id), std::move(*in_force));
    }
  }
  return std::nullopt;
}

// ---- relate -----------------------------------------------------------------

void materialize_relate(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string src = text_or(p, "src", "");
  const std::string dst = text_or(p, "dst", "");
  if (src.empty() || dst.empty()) return;
  const std::string rel_type = text_or(p, "rel_type", "");
  const double weight = number_or(p, "weight", 1.0);
  const double created_at = number_or(p, "created_at", 0.0);
  // An entry without an edge id gets one derived from its op id: the same
  // on every database, and never the empty text (which the next id-less
  // entry would collide with).
  std::string edge_id = text_or(p, "edge_id", "");
  if (edge_id.empty()) edge_id = ctx.entry.target_rid.value_or("");
  if (edge_id.empty()) edge_id = name_derived_id(str_cat("relate:", ctx.entry.op_id));

  upsert_relation_claim(ctx.conn, edge_id, src, dst, rel_type, weight, created_at);
  const auto [src_type, dst_type] = graph::classify_with_relationship(src, dst, rel_type);
  CachedStatement entity = cached_statement(
      ctx.conn,
      "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(name) DO UPDATE SET last_seen = MAX(last_seen, ?3), mention_count = "
      "mention_count + 1, entity_type = CASE WHEN entity_type = 'unknown' THEN ?2 ELSE "
      "entity_type END");
  for (const auto& [name, type] : {std::pair{src, src_type}, std::pair{dst, dst_type}}) {
    entity->reset();
    entity->bind_all(name, type, created_at);
    entity->run();
  }
  ctx.after_commit.push_back(
      [&db = ctx.db, src, dst, src_type, dst_type, w = static_cast<float>(weight)] {
        db.with_graph_write([&](GraphIndex& g) {
          g.add_entity(src, src_type);
          g.add_entity(dst, dst_type);
          g.add_edge(src, dst, w);
        });
      });
  ctx.touched.names.push_back(src);
  ctx.touched.names.push_back(dst);

  // Edge conflicts with this subject's other values; one that another
  // database found and resolved before takes the resolution this log holds.
  // A failure here is logged and does not refuse the entry.
  try {
    SavepointGuard unit(ctx.conn, "edge_conflicts");
    std::vector<std::function<void()>> steps;
    EntryContext unit_ctx{ctx.db,   ctx.conn,    ctx.entry,   ctx.state, ctx.vector,
                          steps,    ctx.vectors, ctx.touched, ctx.logged};
    for (const conflicts::Conflict& c : conflicts::detect_edge_conflicts_in_tx(
             ctx.db, ctx.conn, src, dst, rel_type, ctx.entry.target_rid.value_or(edge_id))) {
      settle_by_logged_resolution(unit_ctx, c.conflict_id);
    }
    unit.release();
    for (auto& step : steps) ctx.after_commit.push_back(std::move(step));
  } catch (const VexlorDbError& e) {
    LOG_WARN(kGraphTarget, "edge-conflict detection failed for a replicated relation",
             {{"src", src}, {"rel_type", rel_type}, {"error", e.message()}});
  }
}

// ---- conflicts ----------------------------------------------------------------

// A conflict that several databases detect on their own under one id (an
// edge conflict, a supersede_merge) holds, on every database, what its
// first detection by (hlc, op_id) found (take_detection), whatever order the
// detections arrive in. Its kind and priority are those every detection of
// the id gives; its status and resolution are the resolution in force's.
void materialize_conflict_detect(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string id = text_or(p, "conflict_id", "");
  if (id.empty()) return;
  const EncryptionProvider* enc = ctx.db.encryption();
  const std::span<const uint8_t> hlc(ctx.entry.hlc);
  // A replicated conflict arrives open; one already stored keeps its status.
  const int64_t inserted = run_cached(
      ctx.conn,
      "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
      "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, "
      "origin_actor) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      id, text_or(p, "conflict_type", "minor"), text_or(p, "priority", "medium"),
      text_or(p, "memory_a", ""), text_or(p, "memory_b", ""), opt_text(p, "entity"),
      opt_text(p, "rel_type"), number_or(p, "detected_at", 0.0), text_or(p, "detected_by", ""),
      encrypt_text(enc, text_or(p, "detection_reason", "")), hlc, ctx.entry.origin_actor);
  if (inserted > 0) {
    settle_by_logged_resolution(ctx, id);
    return;
  }
  const std::optional<Detection> first = first_logged_detection(ctx.conn, id);
  if (first && std::tie(first->hlc, first->op_id) < std::tie(ctx.entry.hlc, ctx.entry.op_id)) {
    return;
  }
  take_detection(ctx.conn, enc, id, p, hlc, ctx.entry.origin_actor);
}

// Resolutions of one conflict made on several databases end the same
// everywhere, whatever order they, the conflict and its memories arrive in:
// the one with the greatest (hlc, op_id) is in force. A resolution that
// takes the place of the one in force closes the conflict (when it is here)
// and forgets its loser (when it is live), and the earlier loser comes back
// (unless something else forgot it since). An earlier resolution changes
// nothing. A conflict that was closed here without a resolution this log
// holds keeps its outcome. A conflict that arrives after its resolution is
// closed by it (settle_by_logged_resolution), and a memory that arrives
// after the resolution that forgot it is stored forgotten
// (forget_if_resolution_lost).
void materialize_conflict_resolve(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string id = text_or(p, "conflict_id", "");
  if (id.empty()) return;
  const std::optional<std::string> status =
      cached_opt_text(ctx.conn, "SELECT status FROM conflicts WHERE conflict_id = ?1", id);
  const std::optional<ResolutionInForce> in_force =
      resolution_in_force(ctx.conn, ctx.db.encryption(), id);
  if (in_force &&
      std::tie(ctx.entry.hlc, ctx.entry.op_id) <= std::tie(in_force->hlc, in_force->op_id)) {
    // An earlier resolution; an open conflict takes the one in force.
    if (status == conflicts::kStatusOpen) settle(ctx, id, in_force->payload, std::nullopt);
    return;
  }
  if (status && *status != conflicts::kStatusOpen && !in_force) return;
  settle(ctx, id, p, in_force ? keep_loser(in_force->payload) : std::nullopt);
}

void settle_by_logged_resolution(EntryContext& ctx, const std::string& conflict_id) {
  if (std::optional<ResolutionInForce> in_force =
          resolution_in_force(ctx.conn, ctx.db.encryption(), conflict_id)) {
    settle(ctx, conflict_id, in_force->payload, std::nullopt);
  }
}

bool forget_if_resolution_lost(EntryContext& ctx, const std::string& rid) {
  const auto lost = resolution_forgetting(ctx.conn, ctx.db.encryption(), rid, "");
  if (!lost) return false;
  return tombstone_in_tx(ctx, rid, number_or(lost->second.payload, "resolved_at", 0.0),
                         conflicts::conflict_tombstone_reason(lost->first));
}

// ---- patterns -----------------------------------------------------------------

void materialize_pattern_upsert(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string id = text_or(p, "pattern_id", "");
  if (id.empty()) return;
  const EncryptionProvider* enc = ctx.db.encryption();
  int64_t occurrences = 1;
  if (p.is_object()) {
    auto it = p.find("occurrence_count");
    if (it != p.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        const auto u = it->get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) occurrences = static_cast<int64_t>(u);
      } else {
        occurrences = it->get<int64_t>();
      }
    }
  }
  // On an encrypted database a pattern's description and the summary in
  // its context are stored sealed, as the pattern store seals them.
  std::string context = json_text_or(p, "context", "{}");
  if (enc != nullptr && p.is_object() && p.contains("context") && p["context"].is_object()) {
    nlohmann::json sealed = p["context"];
    seal_payload(enc, sealed, {"summary"});
    context = payload_text(sealed);
  }
  run_cached(
      ctx.conn,
      "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, "
      "evidence_rids, entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, "
      "origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON "
      "CONFLICT(pattern_id) DO UPDATE SET confidence = MAX(confidence, excluded.confidence), "
      "last_confirmed = MAX(last_confirmed, excluded.last_confirmed), occurrence_count = "
      "MAX(occurrence_count, excluded.occurrence_count), status = CASE WHEN "
      "excluded.last_confirmed > last_confirmed THEN excluded.status ELSE status END",
      id, text_or(p, "pattern_type", ""), text_or(p, "status", "active"),
      number_or(p, "confidence", 0.0), encrypt_text(enc, text_or(p, "description", "")),
      json_text_or(p, "evidence_rids", "[]"), json_text_or(p, "entity_names", "[]"), context,
      number_or(p, "first_seen", 0.0), number_or(p, "last_confirmed", 0.0), occurrences,
      std::span<const uint8_t>(ctx.entry.hlc), ctx.entry.origin_actor);
  CachedStatement evidence = cached_statement(
      ctx.conn, "INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)");
  for (const std::string& rid : string_list(p, "evidence_rids")) {
    evidence->reset();
    evidence->bind_all(id, rid);
    evidence->run();
  }
  CachedStatement entity = cached_statement(
      ctx.conn, "INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)");
  for (const std::string& name : string_list(p, "entity_names")) {
    entity->reset();
    entity->bind_all(id, name);
    entity->run();
  }
}

// ---- triggers -----------------------------------------------------------------

void materialize_trigger_fire(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string id = text_or(p, "trigger_id", "");
  if (id.empty()) return;
  const EncryptionProvider* enc = ctx.db.encryption();
  // The reason and context quote memories: sealed on an encrypted database,
  // as the trigger log stores them. The trigger log's entries carry no
  // creation time: the entry's (the time at its origin) stands for it.
  const int64_t inserted = run_cached(
      ctx.conn,
      "INSERT OR IGNORE INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
      "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
      "origin_actor) VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      id, text_or(p, "trigger_type", ""), number_or(p, "urgency", 0.0),
      encrypt_text(enc, text_or(p, "reason", "")), text_or(p, "suggested_action", ""),
      json_text_or(p, "source_rids", "[]"), encrypt_text(enc, json_text_or(p, "context", "{}")),
      number_or(p, "created_at", ctx.entry.timestamp), member_number(p, "expires_at"),
      text_or(p, "cooldown_key", ""), std::span<const uint8_t>(ctx.entry.hlc),
      ctx.entry.origin_actor);
  CachedStatement source = cached_statement(
      ctx.conn, "INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid) VALUES (?1, ?2)");
  for (const std::string& rid : string_list(p, "source_rids")) {
    source->reset();
    source->bind_all(id, rid);
    source->run();
  }
  // The delivery states that arrived before the trigger (and found no row)
  // move it now, in the order they were made.
  if (inserted > 0) {
    std::vector<nlohmann::json> states;
    {
      CachedStatement st = cached_statement(
          ctx.conn,
          "SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type IN ('trigger_ack', "
          "'trigger_act', 'trigger_deliver', 'trigger_dismiss') AND hlc IS NOT NULL ORDER BY "
          "hlc, op_id");
      st->bind(1, id);
      while (st->step()) {
        std::optional<nlohmann::json> state = opened_payload(ctx, st->column_text(0));
        if (state && text_or(*state, "trigger_id", "") == id) states.push_back(std::move(*state));
      }
    }
    for (const nlohmann::json& state : states) advance_trigger(ctx.conn, id, state);
  }
}

// The delivery state only moves forward (advance_trigger).
void materialize_trigger_state(EntryContext& ctx) {
  const nlohmann::json& p = ctx.entry.payload;
  const std::string id = text_or(p, "trigger_id", "");
  if (id.empty()) return;
  advance_trigger(ctx.conn, id, p);
}

}  // namespace vexlordb::replication
