#include "claims/propositions.h"

#include <optional>

#include "base/statement_cache.h"
#include "base/ids.h"

namespace vexlordb::claims {
namespace {

constexpr std::string_view kSelectProposition =
    "SELECT proposition_id FROM propositions WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 "
    "AND namespace = ?4";

}  // namespace

std::string ensure_proposition(Connection& conn, std::string_view src, std::string_view rel_type,
                               std::string_view dst, std::string_view namespace_,
                               double created_at) {
  // A failed probe is treated as a miss: the insert below and its re-read
  // either succeed or report the failure.
  try {
    CachedStatement probe = cached_statement(conn, kSelectProposition);
    probe->bind_all(src, rel_type, dst, namespace_);
    if (probe->step()) return probe->checked_text(0);
  } catch (const VexlorDbError&) {
  }

  {
    CachedStatement insert = cached_statement(
        conn,
        "INSERT INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(src, rel_type, dst, namespace) DO NOTHING");
    insert->bind_all(new_id(), src, rel_type, dst, namespace_, created_at);
    insert->run();
  }

  // The row holding the key: ours, or one that won the conflict.
  CachedStatement reread = cached_statement(conn, kSelectProposition);
  reread->bind_all(src, rel_type, dst, namespace_);
  if (!reread->step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  return reread->checked_text(0);
}

}  // namespace vexlordb::claims
