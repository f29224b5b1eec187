#include "conflicts/edge_conflicts.h"

#include <utility>

#include "base/ids.h"
#include "base/strings.h"
#include "conflicts/scan_queries.h"
#include "engine/engine.h"

namespace vexlordb::conflicts {

std::string edge_conflict_id(std::string_view side_a, std::string_view side_b,
                             std::string_view rel_type) {
  if (side_b < side_a) std::swap(side_a, side_b);
  // Lengths first, so no two different triples share an input.
  return name_derived_id(str_cat("edge-conflict:", side_a.size(), ":", side_b.size(), ":", side_a,
                                 side_b, rel_type));
}

std::vector<Conflict> detect_edge_conflicts_in_tx(VexlorDB& db, Connection& conn,
                                                  std::string_view src, std::string_view dst,
                                                  std::string_view rel_type,
                                                  const std::optional<std::string>& new_target) {
  const ConflictType kind = classify_conflict(rel_type);
  if (kind == ConflictType::kMinor) return {};

  struct Row {
    std::string other_dst;
    std::optional<std::string> existing;
  };
  std::vector<Row> rows;
  {
    Statement st = conn.prepare(
        "SELECT dst FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst != ?3 AND "
        "tombstoned = 0");
    st.bind_all(src, rel_type, dst);
    while (st.step()) rows.push_back({st.checked_text(0), std::nullopt});
  }
  if (rows.empty()) return {};
  const std::optional<std::string> incoming =
      new_target ? new_target : find_memory_for_edge_or_none(conn, src, dst, rel_type);
  for (Row& row : rows) {
    row.existing = find_memory_for_edge_or_none(conn, src, row.other_dst, rel_type);
  }

  std::vector<Conflict> found;
  for (const Row& row : rows) {
    if (!row.existing || !incoming) continue;
    if (!conflict_is_new(conn, *row.existing, *incoming)) continue;
    // The claim scan or the relation detector may have filed these two
    // values under other names for their sides.
    if (value_pair_conflict_exists(conn, src, rel_type, row.other_dst, dst)) continue;
    // Sides in rid order, each value with its side: every database that
    // finds the conflict, whichever relation it held first, names it alike.
    std::pair<std::string_view, std::string_view> a{*row.existing, row.other_dst};
    std::pair<std::string_view, std::string_view> b{*incoming, dst};
    if (b.first < a.first) std::swap(a, b);
    NewConflict c{kind,
                  std::string(a.first),
                  std::string(b.first),
                  std::string(src),
                  std::string(rel_type),
                  str_cat("Entity '", src, "' has conflicting ", rel_type, " values: '", a.second,
                          "' vs '", b.second, "'"),
                  edge_conflict_id(a.first, b.first, rel_type)};
    found.push_back(create_conflict(db, conn, c));
  }
  return found;
}

std::vector<Conflict> detect_edge_conflicts(VexlorDB& db, std::string_view src,
                                            std::string_view dst, std::string_view rel_type,
                                            const std::optional<std::string>& new_target) {
  if (classify_conflict(rel_type) == ConflictType::kMinor) return {};
  return db.write([&](Connection& conn) {
    return detect_edge_conflicts_in_tx(db, conn, src, dst, rel_type, new_target);
  });
}

}  // namespace vexlordb::conflicts
