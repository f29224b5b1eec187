/*
 * Trims recall history as an upkeep step once enough reinforcements have been counted.
 * retention_due is a cheap check of the counter and the running flag; run_due_retention claims the
 * flag, makes one pass and lowers the counter, whether the pass worked or failed. The pass removes
 * superseded reinforcements and then expired impressions inside a single db.write, and a stored
 * mark lets the next pass go on where this one stopped.
 */
#include "recall/retention.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/subsystems.h"
#include "recall/recall_state.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kExaminedKey = "impressions_examined_through";

bool retention_due(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && !state->retention_running.load(std::memory_order_relaxed) &&
         state->reinforced_since_retention.load(std::memory_order_relaxed) >= kRetentionEvery;
}

void run_due_retention(VexlorDB& db) noexcept {
  RecallState& state = *db.recall_state();
  // The exchange decides who runs: two callers may both have found the step due, but only the one
  // that sees false goes on.
  if (state.retention_running.exchange(true, std::memory_order_acquire)) return;
  const uint64_t counted = state.reinforced_since_retention.load(std::memory_order_relaxed);
  try {
    const RetentionPass pass = run_retention_pass(db, now_secs());
    // Subtracting the count read before the pass, not storing zero, keeps reinforcements counted
    // meanwhile: 1000 before and 30 during leave 30.
    state.reinforced_since_retention.fetch_sub(counted, std::memory_order_relaxed);
    LOG_DEBUG("vexlordb::engine::recall", "retention pass",
              {{"log_window", str_cat(pass.log.after, "..", pass.log.last)},
               {"reinforcements_removed", std::to_string(pass.log.removed)},
               {"impressions_removed", std::to_string(pass.impressions_removed)}});
  } catch (const std::exception& e) {
    // Tried again after as many reinforcements more.
    state.reinforced_since_retention.fetch_sub(counted, std::memory_order_relaxed);
    LOG_WARN("vexlordb::engine::recall", "retention pass failed", {{"error", e.what()}});
  }
  state.retention_running.store(false, std::memory_order_release);
}

const subsystems::RegisterUpkeepStep kRetention(
    {.name = "recall retention", .due = &retention_due, .run = &run_due_retention});

}  // namespace

uint64_t remove_expired_impressions(Connection& conn, double now, uint64_t limit) {
  const double cutoff = now - kImpressionRetentionSecs;
  int64_t examined = 0;
  if (std::optional<std::string> stored = VexlorDB::get_meta(conn, kExaminedKey)) {
    examined = std::strtoll(stored->c_str(), nullptr, 10);  // unreadable: from the start
  }
  const int64_t before = examined;
  std::vector<int64_t> expired;
  {
    // The row with the largest rowid is left out, so SQLite's usual choice of largest plus one
    // does not give a new row a number the mark has already passed.
    CachedStatement st = cached_statement(
        conn,
        "SELECT i.rowid, i.created_at, EXISTS (SELECT 1 FROM ranking_labels l WHERE "
        "l.episode_id = i.episode_id AND l.rid = i.rid) FROM recall_impressions i WHERE "
        "i.rowid > ?1 AND i.rowid < (SELECT MAX(rowid) FROM recall_impressions) ORDER BY i.rowid "
        "LIMIT ?2");
    st->bind_all(examined, sql_limit(limit));
    while (st->step()) {
      // Stops at the first row that is too young, without moving the mark past it, so a later pass
      // looks at it again.
      if (!(st->checked_double(1) < cutoff)) break;
      examined = st->checked_int64(0);
      // A labelled row is kept, yet the mark moves past it. If rows 1 to 3 are old and 2 is
      // labelled, 1 and 3 go and the mark becomes 3.
      if (st->column_int64(2) == 0) expired.push_back(examined);
    }
  }
  CachedStatement del = cached_statement(conn, "DELETE FROM recall_impressions WHERE rowid = ?1");
  for (int64_t rowid : expired) {
    del->reset();
    del->bind(1, rowid);
    del->run();
  }
  if (examined != before) VexlorDB::put_meta(conn, kExaminedKey, std::to_string(examined));
  return expired.size();
}

RetentionPass run_retention_pass(VexlorDB& db, double now) {
  return db.write([&](Connection& conn) {
    RetentionPass pass;
    pass.log = oplog_retention::remove_superseded_reinforcements(conn);
    pass.impressions_removed = remove_expired_impressions(conn, now, kImpressionsPerPass);
    return pass;
  });
}

}  // namespace vexlordb::recall
