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

constexpr std::string_view kMemoryColumns =
    "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, "
    "access_count, consolidation_status, storage_tier, consolidated_into, metadata, namespace, "
    "certainty, domain, source, emotional_state, session_id, due_at, temporal_kind "
    "FROM memories ";

constexpr double kSecsPerDay = 86400.0;

// A NaN window would bind as NULL and silently list nothing.
void require_days(std::string_view op, double days) {
  if (std::isnan(days)) throw VexlorDbError::InvalidInput(str_cat(op, ": days must be a number"));
}

// Runs `st` (its parameters bound) and reads every row as a Memory, opened
// when the database is encrypted.
std::vector<memories::Memory> read_all(VexlorDB& db, Statement& st) {
  std::vector<memories::Memory> out;
  const memories::MemoryReader reader(st, db.encryption());
  while (st.step()) out.push_back(reader.read(st));
  return out;
}

}  // namespace

std::vector<memories::Memory> stale(VexlorDB& db, double days, uint64_t limit,
                                    const std::optional<std::string>& ns) {
  require_days("stale", days);
  const double cutoff = now_secs() - days * kSecsPerDay;
  db.flush_deferred();  // access counts and last accesses recalls queued
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      std::string(kMemoryColumns) +
      "WHERE consolidation_status = 'active' AND last_access < ?1 AND importance >= ?2" +
      (ns ? " AND namespace = ?4" : "") + " ORDER BY importance DESC LIMIT ?3");
  st.bind(1, cutoff);
  st.bind(2, kStaleMinImportance);
  st.bind(3, sql_limit(limit));
  if (ns) st.bind(4, *ns);
  return read_all(db, st);
}

std::vector<memories::Memory> upcoming(VexlorDB& db, double days, uint64_t limit,
                                       const std::optional<std::string>& ns) {
  require_days("upcoming", days);
  const double now = now_secs();
  const double end = now + days * kSecsPerDay;
  db.flush_deferred();  // access counts and last accesses recalls queued
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      std::string(kMemoryColumns) +
      "WHERE consolidation_status = 'active' AND due_at IS NOT NULL AND due_at BETWEEN ?1 AND ?2" +
      (ns ? " AND namespace = ?4" : "") + " ORDER BY due_at ASC LIMIT ?3");
  st.bind(1, now);
  st.bind(2, end);
  st.bind(3, sql_limit(limit));
  if (ns) st.bind(4, *ns);
  return read_all(db, st);
}

}  // namespace vexlordb::sessions
