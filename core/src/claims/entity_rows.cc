/*
 * Writes one mention of an entity to the database, carries the resulting row into the graph index,
 * and reads the edge weights stored between two names. The upsert returns the stored type and
 * count, which are checked before they become a row for the index. A row that fails the check
 * travels on as nullopt, and the index then gets only the caller's name and type.
 */
#include "claims/entity_rows.h"

#include <limits>

#include "base/statement_cache.h"

namespace vexlordb::claims {

std::optional<EntityRow> returned_entity_row(Statement& st, std::string_view name, int first) {
  if (st.column_type(first) != SQLITE_TEXT || st.column_type(first + 1) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  const int64_t count = st.column_int64(first + 1);
  // Tested before the cast, which would wrap: 4294967296 would become 0.
  if (count < 0 || count > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return EntityRow{std::string(name), st.column_text(first), static_cast<uint32_t>(count)};
}

void mirror_entity(GraphIndex& g, std::string_view name, std::string_view entity_type,
                   const std::optional<EntityRow>& row) {
  if (row) {
    g.set_entity(row->name, row->entity_type, row->mention_count);
  } else {
    g.add_entity(name, entity_type);
  }
}

// A new name starts at count 1. On conflict first_seen stays and only a stored 'unknown' type is
// replaced: ('unknown', 1) given 'person' becomes ('person', 2), and a later 'place' leaves
// ('person', 3).
std::optional<EntityRow> upsert_entity_mention(Connection& conn, std::string_view name,
                                               std::string_view entity_type, double now) {
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
      "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, "
      "mention_count = mention_count + 1, entity_type = CASE WHEN entity_type = 'unknown' "
      "THEN ?2 ELSE entity_type END RETURNING entity_type, mention_count");
  st->bind_all(name, entity_type, now);
  std::optional<EntityRow> row;
  if (st->step()) row = returned_entity_row(*st, name, 0);
  st->reset();
  return row;
}

// Matches claims in both directions, so swapping a and b gives the same list, in rowid order.
std::vector<float> live_edge_weights(Connection& conn, std::string_view a, std::string_view b) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT weight FROM claims WHERE tombstoned = 0 AND ((src = ?1 AND dst = ?2) OR (src = ?2 "
      "AND dst = ?1)) ORDER BY rowid");
  st->bind_all(a, b);
  std::vector<float> weights;
  while (st->step()) {
    // Read as a rebuild reads them: a damaged weight (not a number) is left
    // out, one beyond the range of a float is an infinity.
    const int type = st->column_type(0);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) continue;
    const double w = st->column_double(0);
    constexpr double kMax = std::numeric_limits<float>::max();
    // Compared first because casting a double outside float's range is undefined; 1e39 becomes
    // infinity.
    weights.push_back(w > kMax    ? std::numeric_limits<float>::infinity()
                      : w < -kMax ? -std::numeric_limits<float>::infinity()
                                  : static_cast<float>(w));
  }
  return weights;
}

}  // namespace vexlordb::claims
