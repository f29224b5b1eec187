#include "memories/forget.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "engine/engine.h"
#include "memories/summary_serving.h"
#include "memories/supersedes.h"

namespace vexlordb::memories {

bool forget(VexlorDB& db, std::string_view rid) { return forget(db, rid, std::nullopt); }

bool forget(VexlorDB& db, std::string_view rid, const std::optional<std::string>& reason) {
  // One clock reading, truncated to whole microseconds.
  const auto micros = static_cast<int64_t>(now_secs() * 1e6);
  const bool changed = tombstone_inner(db, rid, micros, reason);
  LOG_INFO("vexlordb::engine::lifecycle", "forget",
           {{"rid", std::string(rid)}, {"tombstoned", changed ? "true" : "false"}});
  return changed;
}

bool tombstone_inner(VexlorDB& db, std::string_view rid, int64_t tombstone_micros,
                     const std::optional<std::string>& reason) {
  const nlohmann::json payload = {{"reason", reason ? nlohmann::json(*reason) : nullptr},
                                  {"rid", std::string(rid)},
                                  {"updated_at_unix_micros", tombstone_micros}};
  const int64_t generation = db.applied_generation();

  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  const std::optional<std::string> ns =
      query_opt_text(conn, "SELECT namespace FROM memories WHERE rid = ?1", rid);
  // IS NOT: a row whose status is NULL is not tombstoned either. A summary
  // out of recall because its sources are forgotten would come back with
  // one of them; a forget of it makes that final.
  const int64_t changed = conn.execute(
      "UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1, "
      "tombstone_reason = ?2 WHERE rid = ?3 AND (consolidation_status IS NOT 'tombstoned' OR "
      "tombstone_reason = ?4)",
      static_cast<double>(tombstone_micros) / 1e6, reason, rid, kSourcesForgottenReason);
  if (changed == 0) {
    // A write still queued (its row not made yet) is cancelled: its entry is
    // marked applied, so the drain never makes the row, and the forget is
    // logged like any other. The drain marks entries applied under the same
    // writer, so either the row exists by now or it never will.
    const int64_t cancelled = conn.execute(
        "UPDATE oplog SET applied = 1 WHERE target_rid = ?1 AND op_type = 'record' AND "
        "applied = 0",
        rid);
    // An unknown or already forgotten rid changes nothing anywhere: in
    // particular no tombstone entry is added to the delta index, which would
    // otherwise grow by one entry per repeated call.
    if (cancelled == 0) return false;
    db.log_op_in_tx(conn, "forget", std::string(rid), payload, std::nullopt, std::nullopt,
                    generation);
    scope.commit();
    db.note_pending_cancelled(static_cast<uint64_t>(cancelled));
    return true;
  }
  break_record_links(conn, rid);
  // A record it superseded may now have another successor to select, and
  // a link that lost to one of its links may hold now.
  refold_chains_around(conn, rid);
  SummaryEffects summaries;
  settle_summaries_from(db, conn, rid, summaries);
  db.log_op_in_tx(conn, "forget", std::string(rid), payload, std::nullopt, std::nullopt,
                  generation);
  // A summary's served text and vector change: a recall overlapping them
  // runs again.
  std::optional<PublicationWindow> window;
  if (!summaries.empty()) window.emplace(db);
  scope.commit();

  // In-memory effects follow the commit. They run while the scope still
  // holds the writer, so no other write runs between the commit and them.
  const uint64_t seq = db.next_delta_seq();
  db.search_state()->delta->tombstone(rid, seq);
  if (ns) db.bump_visible_seq(*ns, seq);
  db.with_graph_write([&](GraphIndex& graph) { graph.unlink_memory(rid); });
  db.cache_remove(std::string(rid));
  publish_summary_effects(db, summaries);
  return true;
}

int64_t break_record_links(Connection& conn, std::string_view rid) {
  return run_cached(conn,
                    "UPDATE record_links SET status = 'broken_source_forgotten' WHERE source_rid = "
                    "?1 AND status IN ('active', 'broken_target_forgotten')",
                    rid) +
         run_cached(conn,
                    "UPDATE record_links SET status = 'broken_target_forgotten' WHERE target_rid = "
                    "?1 AND status = 'active'",
                    rid);
}

void restore_record_links(Connection& conn, std::string_view rid) {
  run_cached(conn,
             "UPDATE record_links SET status = CASE WHEN EXISTS (SELECT 1 FROM memories m WHERE "
             "m.rid = record_links.target_rid AND m.consolidation_status = 'tombstoned') THEN "
             "'broken_target_forgotten' ELSE 'active' END WHERE source_rid = ?1 AND status = "
             "'broken_source_forgotten'",
             rid);
  run_cached(conn,
             "UPDATE record_links SET status = 'active' WHERE target_rid = ?1 AND status = "
             "'broken_target_forgotten'",
             rid);
}

}  // namespace vexlordb::memories
