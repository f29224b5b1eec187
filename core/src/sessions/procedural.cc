/*
 * Stores, finds, strengthens and counts memories of type "procedural". Recording and surfacing
 * only fill in a request and hand it to memories::record or recall::recall, which do the work.
 * Reinforcement is the one operation with its own SQL write: it reads the current importance,
 * blends in the outcome, logs the change and then copies the committed values into the scoring
 * cache. The two counting functions just read through a reader connection.
 */
#include "sessions/procedural.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/scoring_cache.h"
#include "memories/admission.h"
#include "memories/record.h"
#include "recall/recall.h"

namespace vexlordb::sessions {

namespace {

// NaN passes through unchanged, because both comparisons with it are false. Callers therefore
// check their input with require_finite first.
double clamp_unit(double v) { return std::min(std::max(v, 0.0), 1.0); }

// Both names go into the message, so the caller learns which operation refused which argument.
void require_finite(std::string_view op, std::string_view name, double value) {
  if (!std::isfinite(value)) {
    throw VexlorDbError::InvalidInput(
        str_cat(op, ": ", name, " must be a finite number, got ", format_f64(value)));
  }
}

}  // namespace

std::string record_procedural(VexlorDB& db, std::string_view text, std::vector<float> embedding,
                              double effectiveness, std::string_view domain,
                              std::string_view task_context, std::string_view ns) {
  require_finite("record_procedural", "effectiveness", effectiveness);
  // The clamped value goes into importance and certainty, while the metadata keeps the number as
  // given: 1.7 is stored as 1.0 with "effectiveness": 1.7.
  const double e = clamp_unit(effectiveness);
  memories::RecordInput in;
  in.text = std::string(text);
  in.memory_type = "procedural";
  in.importance = e;
  in.valence = 0.0;
  in.half_life = kProceduralHalfLifeSecs;
  // nlohmann::json keeps keys sorted, which is also the documented order.
  in.metadata = {{"effectiveness", effectiveness},
                 {"source_type", "procedural"},
                 {"task_context", std::string(task_context)}};
  in.embedding = std::move(embedding);
  in.namespace_ = std::string(ns);
  in.certainty = e;
  in.domain = std::string(domain);
  in.source = "inference";
  in.emotional_state = std::nullopt;
  return memories::record(db, in);
}

std::vector<RecallResult> surface_procedural(VexlorDB& db, std::vector<float> query_embedding,
                                             const std::optional<std::string>& query_text,
                                             const std::optional<std::string>& domain,
                                             size_t top_k,
                                             const std::optional<std::string>& ns) {
  RecallQuery q(std::move(query_embedding), top_k);
  q.memory_type = "procedural";
  // Matches reinforce_procedural, which accepts only active rows: a consolidated memory offered
  // here could not be reinforced afterwards.
  q.include_consolidated = false;
  q.expand_entities = query_text.has_value();
  q.query_text = query_text;
  q.skip_reinforce = true;
  q.namespace_ = ns;
  q.domain = domain;
  q.include_superseded = false;
  return recall::recall(db, q);
}

bool reinforce_procedural(VexlorDB& db, std::string_view rid, double outcome) {
  require_finite("reinforce_procedural", "outcome", outcome);
  // Taken once, so the row and the scoring cache get the same last_access.
  const double now = now_secs();
  // Opened before the read, so the importance read below can't be changed by another writer before
  // the update that depends on it.
  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  double old_importance = 0.0;
  {
    // The block around this statement ends its life before the update and the commit run.
    Statement st = conn.prepare(
        "SELECT importance FROM memories WHERE rid = ?1 AND type = 'procedural' AND "
        "consolidation_status = 'active'");
    st.bind(1, rid);
    if (!st.step()) return false;  // the scope rolls back its empty transaction
    old_importance = st.checked_double(0);
  }
  // From 0.5 an outcome of 1.0 gives 0.35 + 0.3 = 0.65. Outcomes are not limited to [0, 1], so the
  // clamp is needed: 0.9 with outcome 5.0 gives 0.63 + 1.5 = 2.13, stored as 1.0.
  const double new_importance =
      clamp_unit(old_importance * (1.0 - kOutcomeWeight) + outcome * kOutcomeWeight);
  conn.execute(
      "UPDATE memories SET importance = ?1, certainty = ?2, last_access = ?3 WHERE rid = ?4",
      new_importance, new_importance, now, rid);
  // Keys are serialised in ascending order: new_importance, old_importance,
  // outcome, rid.
  const nlohmann::json payload = {{"new_importance", new_importance},
                                  {"old_importance", old_importance},
                                  {"outcome", outcome},
                                  {"rid", std::string(rid)}};
  db.log_op_in_tx(conn, "reinforce_procedural", std::string(rid), payload, std::nullopt,
                  std::nullopt, db.applied_generation());
  scope.commit();
  // Reached only after commit returns, so a commit that throws can't leave the cache ahead of the
  // table.
  db.scoring_cache().with_write([&](ScoringWriter& rows) {
    rows.update(std::string(rid), [&](ScoringRow& row) {
      row.importance = new_importance;
      row.certainty = new_importance;
      row.last_access = now;
    });
  });
  return true;
}

std::vector<ProceduralStat> procedural_stats(VexlorDB& db, const std::optional<std::string>& ns) {
  std::vector<ProceduralStat> out;
  ConnectionGuard conn = db.reader();
  // Only a fixed piece of SQL depends on ns; its value is bound. Domains with equal counts come in
  // no defined order.
  Statement st = conn->prepare(
      std::string("SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = "
                  "'procedural' AND consolidation_status = 'active'") +
      (ns ? " AND namespace = ?1" : "") + " GROUP BY domain ORDER BY COUNT(*) DESC");
  // The placeholder exists only when ns is given, and SQLite reports an error for binding a
  // parameter the statement lacks.
  if (ns) st.bind(1, *ns);
  // With GROUP BY, no matching rows means no groups, so the result is an empty vector rather than
  // a zero entry.
  while (st.step()) {
    out.push_back(ProceduralStat{st.checked_text(0), st.checked_int64(1), st.checked_double(2)});
  }
  return out;
}

int64_t skill_outcome_count(VexlorDB& db) {
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare("SELECT COUNT(*) FROM skill_outcomes");
  // COUNT(*) without GROUP BY yields one row even for an empty table, so there is no end-of-rows
  // case to handle.
  st.step();
  return st.checked_int64(0);
}

}  // namespace vexlordb::sessions
