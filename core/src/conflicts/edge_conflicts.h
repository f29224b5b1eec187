// Conflicts between the values of relations made by relate(), named by
// the targets (edge ids) of the "relate" entries that created the edges:
// here when a peer's "relate" adds src -rel_type-> dst for a relation that
// holds one value (holds_one_value), and in the memory scan's relation
// detector (relation_scan.h), which share the helpers below.
//
// A relation's values are ordered by when each was recorded (the earliest
// creation time of its live edges, ties by text). The new edge is set
// against the newest other value only, so n values give at most n - 1
// conflicts however they arrive. The kind is classify_conflict's (minor for
// a relation it does not name, such as born_in).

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

// The namespace of every relation relate() makes, locally or from a peer:
// the one whose policy these detectors ask.
inline constexpr std::string_view kRelateNamespace = "default";

// One live value of a subject's relation, with the target of the newest
// "relate" entry naming its edge.
struct RelateValue {
  std::string dst;
  std::string target;
};

// The live values of src's rel_type that a "relate" entry names, in the
// order they were recorded (see above); values without one are left out.
// Runs on the caller's connection. Throws Database.
std::vector<RelateValue> relate_values(Connection& conn, std::string_view src,
                                       std::string_view rel_type);

// Records the conflict of `kind` between values x and y of src's rel_type,
// on the writer `conn` held by the caller, unless their sides are one or a
// conflict already joins the two values under any name of their sides
// (conflict_is_new, value_pair_conflict_exists). The sides are named in rid
// order (memory_a the smaller), the reason names their values in the same
// order, and the id is edge_conflict_id's, so every database that finds the
// pair names it alike. Throws Database, Encryption, Serialization.
std::optional<Conflict> record_relate_conflict(VexlorDB& db, Connection& conn, ConflictType kind,
                                               std::string_view src, std::string_view rel_type,
                                               const RelateValue& x, const RelateValue& y);

// Detects and records the conflict of the new edge. `new_target` is the
// target of the new edge's "relate" entry; none: looked up in the log.
// The newest other value is the newest one with a "relate" entry; none, or
// a pair record_relate_conflict leaves alone, gives nothing. Returns the
// conflict created, if any. Must not be called while the caller holds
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
