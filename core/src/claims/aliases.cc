/*
 * Looks a name up in the alias table, first under the caller's namespace and then under "default",
 * and falls back to the name itself. One function works on a connection already held, the other
 * borrows the writer for the call. Database errors end in the same fallback as a missing row.
 */
#include "claims/aliases.h"

#include <optional>

#include "base/statement_cache.h"
#include "base/error.h"
#include "engine/engine.h"

namespace vexlordb::claims {

namespace {

// The canonical name of the alias row (name, namespace), if any. A failing
// statement is reported as no row.
std::optional<std::string> lookup(Connection& conn, std::string_view name,
                                  std::string_view namespace_) {
  try {
    CachedStatement st = cached_statement(conn,
        "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND namespace = ?2");
    st->bind_all(name, namespace_);
    if (st->step()) return st->checked_text(0);
    return std::nullopt;
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string resolve_alias_on(Connection& conn, std::string_view name,
                             std::string_view namespace_) {
  // A failed first query looks like a missing row, so the "default" lookup is still tried.
  if (std::optional<std::string> c = lookup(conn, name, namespace_)) return *c;
  if (std::optional<std::string> c = lookup(conn, name, "default")) return *c;
  return std::string(name);
}

std::string resolve_alias(VexlorDB& db, std::string_view name, std::string_view namespace_) {
  try {
    // Taken inside the try, so a database error raised here also yields the unchanged name.
    ConnectionGuard conn = db.writer();
    return resolve_alias_on(*conn, name, namespace_);
  } catch (const VexlorDbError&) {
    return std::string(name);
  }
}

}  // namespace vexlordb::claims
