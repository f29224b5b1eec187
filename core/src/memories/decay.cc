/*
 * Scans the active rows once over a reader connection and scores each one from its importance, its
 * half-life and the time since its last access. The score is tested before the integrity check and
 * the opening of the text, so a row at or above the threshold costs only its column reads. Each
 * row is handled inside unless_damaged, so one bad row drops out without ending the scan.
 */
#include "memories/decay.h"

#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/memory.h"

namespace vexlordb::memories {

std::vector<DecayedMemory> decay(VexlorDB& db, double threshold) {
  LOG_INFO("vexlordb::engine::lifecycle", "decay", {{"threshold", format_f64(threshold)}});
  // Read once before the scan, so that all rows are scored against the same instant.
  const double now = now_secs();
  const EncryptionProvider* enc = db.encryption();
  std::vector<DecayedMemory> out;
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      "SELECT rid, text, importance, half_life, last_access, type FROM memories WHERE "
      "consolidation_status = 'active'");
  const int rid_col = st.column_index("rid");
  const int text = st.column_index("text");
  const int importance_col = st.column_index("importance");
  const int half_life_col = st.column_index("half_life");
  const int last_access_col = st.column_index("last_access");
  const int type = st.column_index("type");
  while (st.step()) {
    const std::optional<std::string> rid = intact_rid(st, rid_col);
    if (!rid) continue;
    // A memory damaged in any value is left out, whichever it is.
    std::optional<std::optional<DecayedMemory>> decayed =
        unless_damaged(*rid, [&]() -> std::optional<DecayedMemory> {
          DecayedMemory m;
          m.rid = *rid;
          std::string stored_text = st.checked_text(text);
          m.original_importance = st.checked_double(importance_col);
          const double half_life = st.checked_double(half_life_col);
          const double last_access = st.checked_double(last_access_col);
          m.memory_type = st.checked_text(type);
          const double elapsed = now - last_access;
          // A half-life that is zero, negative or NaN leaves nothing of the
          // importance.
          m.current_score =
              half_life > 0 ? m.original_importance * std::exp2(-elapsed / half_life) : 0.0;
          // Negated so that a NaN score or threshold reports nothing; a test for score >=
          // threshold would let NaN through.
          if (!(m.current_score < threshold)) return std::nullopt;
          check_memory_intact(db, *conn, m.rid);
          m.text = open_record_text(enc, m.rid, "text", stored_text);
          m.days_since_access = elapsed / 86400.0;
          return m;
        });
    // The outer optional is empty for a damaged row, the inner one for a row not below the
    // threshold.
    if (decayed && *decayed) out.push_back(std::move(**decayed));
  }
  return out;
}

}  // namespace vexlordb::memories
