/*
 * Moves stored triggers between delivery statuses and trims the pending backlog. Each public move
 * hands a constant description to move_trigger, where the status guard inside the UPDATE decides
 * whether the move is allowed. Pruning runs the same counting code on a reader for a dry run and
 * inside the write transaction for a real one, so both report by the same arithmetic.
 */
#include "cognition/trigger_delivery.h"

#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

namespace {

struct Move {
  const char* sql;      // ?1 the time, ?2 the trigger id
  const char* op_type;  // the entry logged when a row moved
  const char* time_key;
};

constexpr Move kDeliver = {
    "UPDATE trigger_log SET status = 'delivered', delivered_at = ?1 WHERE trigger_id = ?2 AND "
    "status = 'pending'",
    "trigger_deliver", "delivered_at"};
constexpr Move kAcknowledge = {
    "UPDATE trigger_log SET status = 'acknowledged', acknowledged_at = ?1 WHERE trigger_id = ?2 "
    "AND status = 'delivered'",
    "trigger_ack", "acknowledged_at"};
constexpr Move kAct = {
    "UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = ?2 AND status IN "
    "('delivered', 'acknowledged')",
    "trigger_act", "acted_at"};
// None of the four guards accepts acted, dismissed or expired, so no move leads out of those
// statuses.
constexpr Move kDismiss = {
    "UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE trigger_id = ?2 AND "
    "status IN ('pending', 'delivered', 'acknowledged')",
    "trigger_dismiss", "dismissed_at"};

bool move_trigger(VexlorDB& db, const Move& move, std::string_view trigger_id) {
  // One reading serves both the column and the payload, so the two times agree.
  const double now = now_secs();
  const int64_t generation = db.applied_generation();
  return db.write([&](Connection& conn) {
    // No changed row means an unknown id or a status the guard refuses. Test and update are one
    // statement, so of two competing callers only one sees a changed row and logs it.
    if (conn.execute(move.sql, now, trigger_id) == 0) return false;
    const nlohmann::json payload = {{move.time_key, now},
                                    {"trigger_id", std::string(trigger_id)}};
    db.log_op_in_tx(conn, move.op_type, std::string(trigger_id), payload, std::nullopt,
                    std::nullopt, generation);
    return true;
  });
}

// Pending triggers, and those of them past their expiry at `now`, counted in
// one statement (so from one state of the table).
std::pair<uint64_t, uint64_t> count_pending(Connection& conn, double now) {
  // SUM over no rows is NULL, hence the COALESCE. A trigger without expiry adds 0, and one
  // expiring exactly at `now` is not yet overdue.
  Statement st = conn.prepare(
      "SELECT COUNT(*), COALESCE(SUM(expires_at IS NOT NULL AND expires_at < ?1), 0) FROM "
      "trigger_log WHERE status = 'pending'");
  st.bind(1, now);
  st.step();
  return {static_cast<uint64_t>(st.checked_int64(0)), static_cast<uint64_t>(st.checked_int64(1))};
}

// Plain unsigned subtraction would wrap: 30 live triggers under a cap of 64 must give 0, not a
// huge excess.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

bool deliver_trigger(VexlorDB& db, std::string_view id) { return move_trigger(db, kDeliver, id); }
bool acknowledge_trigger(VexlorDB& db, std::string_view id) {
  return move_trigger(db, kAcknowledge, id);
}
bool act_on_trigger(VexlorDB& db, std::string_view id) { return move_trigger(db, kAct, id); }
bool dismiss_trigger(VexlorDB& db, std::string_view id) { return move_trigger(db, kDismiss, id); }

TriggerPruneReport prune_triggers(VexlorDB& db, bool dry_run, uint64_t max_pending) {
  const double now = now_secs();
  TriggerPruneReport report;
  report.dry_run = dry_run;
  // Must run before any update. With 80 pending, 5 overdue and a cap of 64, it finds 75 live and
  // 11 over the cap.
  const auto fill = [&](Connection& conn) {
    const auto [pending, overdue] = count_pending(conn, now);
    report.pending_before = pending;
    report.expired_overdue = overdue;
    const uint64_t live = saturating_sub(pending, overdue);
    report.expired_over_cap = saturating_sub(live, max_pending);
    return live;
  };
  if (dry_run) {
    ConnectionGuard conn = db.reader();
    const uint64_t live = fill(*conn);
    report.pending_after = saturating_sub(live, report.expired_over_cap);
    return report;
  }
  db.write([&](Connection& conn) {
    const uint64_t live = fill(conn);
    // Goes first, so that the cap below chooses among live triggers only; otherwise overdue rows
    // could use up its LIMIT and leave too many live ones pending.
    conn.execute(
        "UPDATE trigger_log SET status = 'expired' WHERE status = 'pending' AND expires_at IS NOT "
        "NULL AND expires_at < ?1",
        now);
    if (live > max_pending) {
      conn.execute(
          "UPDATE trigger_log SET status = 'expired' WHERE trigger_id IN (SELECT trigger_id FROM "
          "trigger_log WHERE status = 'pending' ORDER BY urgency ASC, created_at ASC LIMIT ?1)",
          sql_limit(report.expired_over_cap));
    }
    report.pending_after = count_pending(conn, now).first;
  });
  return report;
}

std::string prune_report_json(const TriggerPruneReport& r) {
  return str_cat("{\"dry_run\":", r.dry_run ? "true" : "false",
                 ",\"pending_before\":", r.pending_before,
                 ",\"expired_overdue\":", r.expired_overdue,
                 ",\"expired_over_cap\":", r.expired_over_cap,
                 ",\"pending_after\":", r.pending_after, "}");
}

std::string prune_report_json(const std::optional<TriggerPruneReport>& report) {
  return report ? prune_report_json(*report) : "null";
}

}  // namespace vexlordb::cognition
