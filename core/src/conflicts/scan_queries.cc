/*
 * Finds out whether two values of one relation are already joined by a conflict, whatever names
 * their sides were given. value_sides collects the possible names of one value, and
 * value_pair_conflict_exists tries every pairing of the two lists until one matches. The
 * statements run on the caller's connection.
 */
#include "conflicts/scan_queries.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "base/statement_cache.h"
#include "conflicts/conflict_store.h"
#include "conflicts/conflict_tokens.h"

namespace vexlordb::conflicts {

std::optional<std::string> find_memory_for_edge(Connection& conn, std::string_view src,
                                                std::string_view dst, std::string_view rel_type) {
  CachedStatement st = cached_statement(conn, kEdgeRelateLookup);
  st->bind_all(src, dst, rel_type);
  if (!st->step()) return std::nullopt;
  // A row whose target is NULL gives none, the same as no row.
  return st->column_opt_text(0);
}

std::optional<std::string> find_memory_for_edge_or_none(Connection& conn, std::string_view src,
                                                        std::string_view dst,
                                                        std::string_view rel_type) {
  try {
    return find_memory_for_edge(conn, src, dst, rel_type);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Returns at most 18 names: up to 16 memories, the "claim:" name and the edge's target. A failing
// edges query is thrown, while a failing log lookup just leaves out the last name.
std::vector<std::string> value_sides(Connection& conn, std::string_view src,
                                     std::string_view rel_type, std::string_view dst) {
  std::vector<std::string> sides;
  {
    CachedStatement st = cached_statement(
        conn,
        "SELECT DISTINCT source_memory_rid FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = "
        "?3 AND tombstoned = 0 AND typeof(source_memory_rid) = 'text' LIMIT ?4");
    // The typeof filter drops NULL and non-text sources, so column_text reads text here.
    st->bind_all(src, rel_type, dst, kValueSideSources);
    while (st->step()) sides.push_back(st->column_text(0));
  }
  sides.push_back(str_cat("claim:", src, ":", rel_type, ":", dst));
  if (std::optional<std::string> edge = find_memory_for_edge_or_none(conn, src, dst, rel_type)) {
    sides.push_back(std::move(*edge));
  }
  return sides;
}

}  // namespace

bool value_pair_conflict_exists(Connection& conn, std::string_view src, std::string_view rel_type,
                                std::string_view dst_a, std::string_view dst_b) {
  const std::vector<std::string> a = value_sides(conn, src, rel_type, dst_a);
  const std::vector<std::string> b = value_sides(conn, src, rel_type, dst_b);
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      // One memory can state both values and so stand in both lists; a name paired with itself is
      // skipped.
      if (x != y && conflict_exists(conn, x, y)) return true;
    }
  }
  return false;
}

}  // namespace vexlordb::conflicts
