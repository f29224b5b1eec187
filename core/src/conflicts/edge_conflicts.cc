/*
 * Finds and files contradictions between the values one subject has for one relation.
 * detect_edge_conflicts opens a write transaction for detect_edge_conflicts_in_tx, which lists the
 * values with relate_values, picks the newest one that differs from the new edge's and hands the
 * pair to record_relate_conflict. That function files the pair under the id from edge_conflict_id
 * unless a conflict is already there. The checks and the insert share one write transaction, so no
 * other writer can file the same pair between them.
 */
#include "conflicts/edge_conflicts.h"

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "conflicts/relation_policy.h"
#include "conflicts/scan_queries.h"
#include "engine/engine.h"

namespace vexlordb::conflicts {

std::string edge_conflict_id(std::string_view side_a, std::string_view side_b,
                             std::string_view rel_type) {
  // Only the local views are swapped. Sides "ab" and "c" give "2:1:abc" before the relation, while
  // "a" and "bc" give "1:2:abc". Any change to this format changes the ids, and databases using
  // different formats would no longer agree on a conflict.
  if (side_b < side_a) std::swap(side_a, side_b);
  // Lengths first, so no two different triples share an input.
  return name_derived_id(str_cat("edge-conflict:", side_a.size(), ":", side_b.size(), ":", side_a,
                                 side_b, rel_type));
}

std::vector<RelateValue> relate_values(Connection& conn, std::string_view src,
                                       std::string_view rel_type) {
  std::vector<std::string> dsts;
  {
    // A value with several live edges is one row, dated by the earliest of them, so stating it
    // again does not make it newer.
    CachedStatement st = cached_statement(
        conn,
        "SELECT dst, MIN(created_at) AS recorded FROM edges WHERE src = ?1 AND rel_type = ?2 AND "
        "tombstoned = 0 AND typeof(dst) = 'text' GROUP BY dst ORDER BY recorded, dst");
    st->bind_all(src, rel_type);
    while (st->step()) dsts.push_back(st->column_text(0));
  }
  std::vector<RelateValue> values;
  for (std::string& dst : dsts) {
    std::optional<std::string> target = find_memory_for_edge_or_none(conn, src, dst, rel_type);
    if (target) values.push_back({std::move(dst), std::move(*target)});
  }
  return values;
}

std::optional<Conflict> record_relate_conflict(VexlorDB& db, Connection& conn, ConflictType kind,
                                               std::string_view src, std::string_view rel_type,
                                               const RelateValue& x, const RelateValue& y) {
  if (!conflict_is_new(conn, x.target, y.target)) return std::nullopt;
  // The claim scan may have filed these two values under other names for
  // their sides.
  if (value_pair_conflict_exists(conn, src, rel_type, x.dst, y.dst)) return std::nullopt;
  // a and b are references to x and y, not copies. Ordering the whole values keeps each dst with
  // its target, so the reason lists them in the order of the sides.
  const auto [a, b] = std::minmax(x, y, [](const RelateValue& l, const RelateValue& r) {
    return l.target < r.target;
  });
  return create_conflict(
      db, conn,
      {kind, a.target, b.target, std::string(src), std::string(rel_type),
       str_cat("Entity '", src, "' has conflicting ", rel_type, " values: '", a.dst, "' vs '",
               b.dst, "'"),
       edge_conflict_id(a.target, b.target, rel_type)});
}

std::vector<Conflict> detect_edge_conflicts_in_tx(VexlorDB& db, Connection& conn,
                                                  std::string_view src, std::string_view dst,
                                                  std::string_view rel_type,
                                                  const std::optional<std::string>& new_target) {
  if (!holds_one_value(conn, rel_type, kRelateNamespace)) return {};
  const std::vector<RelateValue> values = relate_values(conn, src, rel_type);
  // The list runs from oldest to newest, so the search goes backwards. With tea, coffee and milk
  // recorded in that order and milk as the new edge, it stops at coffee.
  const auto newest_other = std::find_if(values.rbegin(), values.rend(),
                                         [&](const RelateValue& v) { return v.dst != dst; });
  if (newest_other == values.rend()) return {};
  std::optional<std::string> incoming =
      new_target ? new_target : find_memory_for_edge_or_none(conn, src, dst, rel_type);
  // Without a target the new side has no name to file under, so nothing is recorded.
  if (!incoming) return {};
  std::optional<Conflict> made =
      record_relate_conflict(db, conn, classify_conflict(rel_type), src, rel_type,
                             *newest_other, {std::string(dst), std::move(*incoming)});
  if (!made) return {};
  return {std::move(*made)};
}

std::vector<Conflict> detect_edge_conflicts(VexlorDB& db, std::string_view src,
                                            std::string_view dst, std::string_view rel_type,
                                            const std::optional<std::string>& new_target) {
  return db.write([&](Connection& conn) {
    return detect_edge_conflicts_in_tx(db, conn, src, dst, rel_type, new_target);
  });
}

}  // namespace vexlordb::conflicts
