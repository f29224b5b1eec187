/*
 * Lists memories by time, either long unused or soon due. Both listings reject a NaN window, turn
 * days into clock seconds, flush queued accesses and only then take a reader. They share the
 * column list and the page reader, and differ in their WHERE clause, ordering and bounds.
 */
#include "sessions/temporal.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"

namespace vexlordb::sessions {

namespace {

// A query of whole memories.
std::string select_memories(std::string_view tail) {
  return str_cat("SELECT ", memories::kMemoryColumns, " FROM memories ", tail);
}

constexpr double kSecsPerDay = 86400.0;

// A NaN window would bind as NULL and silently list nothing.
void require_days(std::string_view op, double days) {
  if (std::isnan(days)) throw VexlorDbError::InvalidInput(str_cat(op, ": days must be a number"));
}


}  // namespace

std::vector<memories::Memory> stale(VexlorDB& db, double days, uint64_t limit,
                                    const std::optional<std::string>& ns) {
  require_days("stale", days);
  // For days = 30 the cutoff lies 2,592,000 s back; negative days move it into the future.
  const double cutoff = now_secs() - days * kSecsPerDay;
  // Without this, a memory recalled moments ago could still look idle.
  db.flush_deferred();  // access counts and last accesses recalls queued
  ConnectionGuard conn = db.reader();
  return memories::read_intact_page(
      db, *conn,
      select_memories(str_cat(
          "WHERE consolidation_status = 'active' AND last_access < ?1 AND importance >= ?2",
          ns ? " AND namespace = ?4" : "", " ORDER BY importance DESC LIMIT ?3")),
      3, limit, [&](Statement& st) {
        st.bind(1, cutoff);
        st.bind(2, kStaleMinImportance);
        // ?4 is in the statement only when a namespace is given, and SQLite rejects binding a
        // parameter that is absent.
        if (ns) st.bind(4, *ns);
      });
}

std::vector<memories::Memory> upcoming(VexlorDB& db, double days, uint64_t limit,
                                       const std::optional<std::string>& ns) {
  require_days("upcoming", days);
  const double now = now_secs();
  // Negative days put end before now, and BETWEEN then matches nothing.
  const double end = now + days * kSecsPerDay;
  db.flush_deferred();  // access counts and last accesses recalls queued
  ConnectionGuard conn = db.reader();
  return memories::read_intact_page(
      db, *conn,
      select_memories(str_cat(
          "WHERE consolidation_status = 'active' AND due_at IS NOT NULL AND due_at BETWEEN ?1 "
          "AND ?2",
          ns ? " AND namespace = ?4" : "", " ORDER BY due_at ASC LIMIT ?3")),
      3, limit, [&](Statement& st) {
        st.bind(1, now);
        st.bind(2, end);
        if (ns) st.bind(4, *ns);
      });
}

}  // namespace vexlordb::sessions
