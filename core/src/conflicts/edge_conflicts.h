// Conflicts around one newly replicated edge: when a peer's "relate" adds
// src -rel_type-> dst for a one-valued relation (identity facts and
// preferences, as classify_conflict names them), every other live value of
// the same subject and relation is a conflict between the targets of the
// "relate" entries that created the two edges.

#ifndef VEXLORDB_CONFLICTS_EDGE_CONFLICTS_H_
#define VEXLORDB_CONFLICTS_EDGE_CONFLICTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/conflict_store.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace conflicts {

// The id of the edge conflict between two sides over one relation: the
// same whichever database detects it and in whichever order it names the
// sides, so two databases that each find it record one conflict. UUID
// shaped (version nibble 8), derived from BLAKE3 of the sorted sides and
// the relation.
std::string edge_conflict_id(std::string_view side_a, std::string_view side_b,
                             std::string_view rel_type);

// Detects and records the conflicts of the new edge. `new_target` is the
// target of the new edge's "relate" entry; none: looked up in the log.
// Sides without a "relate" entry give nothing, and so does a pair of
// values a conflict already joins under any name of its sides
// (value_pair_conflict_exists). A conflict names its sides in rid order
// (memory_a the smaller) and its reason their values in the same order.
// Returns the conflicts created. Must not be called while the caller holds
// the writer. Throws Database, Encryption, Serialization.
std::vector<Conflict> detect_edge_conflicts(VexlorDB& db, std::string_view src,
                                            std::string_view dst, std::string_view rel_type,
                                            const std::optional<std::string>& new_target);
// The same inside the caller's write transaction on `conn` (the writer,
// held by the caller); the conflicts and their "conflict_detect" entries are
// written there.
std::vector<Conflict> detect_edge_conflicts_in_tx(VexlorDB& db, Connection& conn,
                                                  std::string_view src, std::string_view dst,
                                                  std::string_view rel_type,
                                                  const std::optional<std::string>& new_target);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_EDGE_CONFLICTS_H_
