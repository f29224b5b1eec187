// Rows a database settled from received entries under the rules of an
// earlier build are brought, once per file, to what the current rules give,
// so that replicas that all run this build end alike whatever they applied
// before:
//   - a conflict detected under one id on several databases holds its first
//     logged detection (take_detection);
//   - a revision names the vector its correction's entry names
//     (prior_vector_of);
//   - a memory that the resolution in force of a conflict forgets is
//     forgotten (an earlier build brought it back when a resolution of
//     another of its conflicts was replaced). It is forgotten as a
//     resolution forgets its loser: the entry logged for it carries the
//     conflict as its reason, which receivers leave to the resolution.
// A failure is logged and leaves the work to the next open.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/statement_cache.h"
#include "conflicts/conflict_store.h"
#include "conflicts/resolution.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"
#include "memories/forget.h"
#include "memories/history.h"
#include "replication/materialize.h"
#include "replication/revisions.h"

namespace vexlordb::replication {
namespace {

constexpr std::string_view kTarget = "vexlordb::replication";
constexpr std::string_view kSettledKey = "replicated_rows_settled";

std::vector<std::string> texts(Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  Statement st = conn.prepare(sql);
  while (st.step()) out.push_back(st.checked_text(0));
  return out;
}

// Conflict rows that differ from their first logged detection take it.
int64_t settle_conflict_rows(Connection& conn, const EncryptionProvider* enc) {
  int64_t changed = 0;
  for (const std::string& id : texts(conn, "SELECT conflict_id FROM conflicts")) {
    const std::optional<Detection> first = first_logged_detection(conn, id);
    if (!first) continue;
    const std::optional<nlohmann::json> p = opened_payload_of(enc, first->payload);
    if (!p || text_or(*p, "conflict_id", "") != id) continue;
    Statement st = conn.prepare(
        "SELECT memory_a, memory_b, entity, rel_type, detected_at, detected_by, "
        "detection_reason, hlc, origin_actor FROM conflicts WHERE conflict_id = ?1");
    st.bind(1, id);
    if (!st.step()) continue;
    // A damaged row (its reason does not open) is left as it is, logged.
    const SealedRow row{"conflict", id};
    const std::optional<std::string> reason = unless_damaged(row, [&] {
      return open_sealed_or_plain(enc, row, "detection_reason", st.checked_text(6));
    });
    if (!reason) continue;
    const bool same = st.checked_text(0) == text_or(*p, "memory_a", "") &&
                      st.checked_text(1) == text_or(*p, "memory_b", "") &&
                      st.checked_opt_text(2) == opt_text(*p, "entity") &&
                      st.checked_opt_text(3) == opt_text(*p, "rel_type") &&
                      st.checked_double(4) == number_or(*p, "detected_at", 0.0) &&
                      st.checked_text(5) == text_or(*p, "detected_by", "") &&
                      *reason == text_or(*p, "detection_reason", "") &&
                      st.column_opt_blob(7) == first->hlc &&
                      st.checked_opt_text(8) == first->origin_actor;
    if (same) continue;
    take_detection(conn, enc, id, *p, first->hlc, first->origin_actor);
    ++changed;
  }
  return changed;
}

// Revisions of logged corrections name the vector the entries name.
int64_t settle_revision_vectors(Connection& conn, const EncryptionProvider* enc) {
  int64_t changed = 0;
  for (const std::string& rid : texts(conn, "SELECT DISTINCT rid FROM record_revisions")) {
    std::vector<std::pair<std::string, std::string>> entries;  // (op_id, payload)
    {
      Statement st = conn.prepare(
          "SELECT op_id, payload FROM oplog WHERE target_rid = ?1 AND op_type = 'correct'");
      st.bind(1, rid);
      while (st.step()) entries.emplace_back(st.checked_text(0), st.column_text(1));
    }
    for (const auto& [op_id, text] : entries) {
      const std::optional<nlohmann::json> p = opened_payload_of(enc, text);
      if (!p || text_or(*p, "rid", "") != rid) continue;
      const PriorVector vector = prior_vector_of(*p);
      changed += conn.execute(
          "UPDATE record_revisions SET prior_embedding_model = ?1, prior_embedding_hash = ?2 "
          "WHERE revision_id = ?3 AND (prior_embedding_model IS NOT ?1 OR prior_embedding_hash "
          "IS NOT ?2)",
          vector.model, vector.hash, memories::revision_id_of(op_id));
    }
  }
  return changed;
}

// The memories that the resolution in force of a conflict forgets and that
// are not forgotten, each with that conflict (resolution_forgetting).
std::vector<std::pair<std::string, std::string>> lost_but_live(Connection& conn,
                                                               const EncryptionProvider* enc) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string& rid : texts(conn,
                                "SELECT DISTINCT m.rid FROM conflicts c JOIN memories m ON m.rid "
                                "IN (c.memory_a, c.memory_b) WHERE c.status = 'resolved' AND "
                                "m.consolidation_status IS NOT 'tombstoned'")) {
    if (auto lost = resolution_forgetting(conn, enc, rid, "")) {
      out.emplace_back(std::move(rid), std::move(lost->first));
    }
  }
  return out;
}

void settle_replicated_rows(VexlorDB& db) {
  {
    ConnectionGuard conn = db.writer();
    if (VexlorDB::get_meta(*conn, kSettledKey)) return;
  }
  try {
    const EncryptionProvider* enc = db.encryption();
    std::vector<std::pair<std::string, std::string>> lost;
    const auto [conflicts_changed, revisions_changed] = db.write([&](Connection& conn) {
      lost = lost_but_live(conn, enc);
      return std::pair(settle_conflict_rows(conn, enc), settle_revision_vectors(conn, enc));
    });
    for (const auto& [rid, conflict_id] : lost) {
      memories::forget(db, rid, conflicts::conflict_tombstone_reason(conflict_id));
    }
    db.write([](Connection& conn) { VexlorDB::put_meta(conn, kSettledKey, "1"); });
    if (conflicts_changed + revisions_changed > 0 || !lost.empty()) {
      LOG_INFO(kTarget, "replicated rows settled",
               {{"conflicts", std::to_string(conflicts_changed)},
                {"revisions", std::to_string(revisions_changed)},
                {"forgotten", std::to_string(lost.size())}});
    }
  } catch (const VexlorDbError& e) {
    LOG_WARN(kTarget, "replicated rows were not settled", {{"error", e.message()}});
  }
}

const subsystems::RegisterAttachStep kSettleReplicatedRows(
    {.order = 30, .name = "replicated rows settled", .attach = &settle_replicated_rows});

}  // namespace
}  // namespace vexlordb::replication
