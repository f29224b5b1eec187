#include "memories/leak_audit.h"

#include <limits>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kAuditTarget = "vexlordb::engine::audit";

// Over `memories m`; ?1 is the window floor. The entry kinds that create or
// rewrite a record give it provenance; a replicated record has its own.
constexpr std::string_view kCandidate =
    "m.created_at >= ?1 AND m.rid NOT IN ( SELECT target_rid FROM oplog WHERE target_rid IS NOT "
    "NULL AND op_type IN ('record','record_with_rid','consolidate','correct')) AND m.rid NOT IN "
    "(SELECT rid FROM replication_apply_log)";

// Counts the memories whose sealed text, metadata or embedding does not
// open, keeping the first max_rids of their rids.
void find_damaged(VexlorDB& db, uint64_t max_rids, LeakAudit& audit) {
  const EncryptionProvider* provider = db.encryption();
  if (provider == nullptr) return;
  ConnectionGuard c = db.reader();
  Statement st = c->prepare("SELECT rid, text, metadata, embedding FROM memories ORDER BY rid");
  while (st.step()) {
    bool opens = true;
    try {
      provider->decrypt_string(st.checked_text(1));
      provider->decrypt_string(st.checked_text(2));
      if (!st.is_null(3)) provider->decrypt_bytes(st.column_blob(3));
    } catch (const VexlorDbError&) {
      opens = false;
    }
    if (opens) continue;
    ++audit.damaged_count;
    if (audit.damaged_rids.size() < max_rids) audit.damaged_rids.push_back(st.checked_text(0));
  }
}

LeakAudit find_candidates(VexlorDB& db, uint64_t max_rids) {
  LeakAudit audit;
  ConnectionGuard c = db.writer();
  try {
    Statement floor = c->prepare("SELECT MIN(timestamp) FROM oplog");
    if (floor.step()) audit.window_floor = floor.checked_opt_double(0);
  } catch (const VexlorDbError& e) {
    // An unreadable floor leaves nothing to judge against.
    LOG_WARN(kAuditTarget, "leak audit: window floor unreadable; reporting no candidates",
             {{"error", e.message()}});
    audit.window_floor.reset();
  }
  if (!audit.window_floor) return audit;

  Statement count = c->prepare(str_cat("SELECT COUNT(*) FROM memories m WHERE ", kCandidate));
  count.bind(1, *audit.window_floor);
  if (!count.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  audit.candidate_count = count.column_int64(0);

  const int64_t limit = sql_limit(max_rids);
  Statement sample = c->prepare(str_cat("SELECT m.rid FROM memories m WHERE ", kCandidate,
                                        " ORDER BY m.created_at DESC, m.rid DESC LIMIT ?2"));
  sample.bind(1, *audit.window_floor);
  sample.bind(2, limit);
  while (sample.step()) audit.candidate_rids.push_back(sample.checked_text(0));
  return audit;
}

}  // namespace

LeakAudit audit_leak_candidates(VexlorDB& db, uint64_t max_rids) {
  LeakAudit audit = find_candidates(db, max_rids);
  find_damaged(db, max_rids, audit);
  return audit;
}

}  // namespace vexlordb::memories
