// Read statements the conflict detectors share.
//
// Each runs on a connection the caller already holds (the writer or a
// reader); none takes a lock of its own.

#ifndef VEXLORDB_CONFLICTS_SCAN_QUERIES_H_
#define VEXLORDB_CONFLICTS_SCAN_QUERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlordb {

class Connection;

namespace conflicts {

// The statement behind find_memory_for_edge. Its expressions are those of
// the index idx_oplog_relate_edge, which serves it.
inline constexpr std::string_view kEdgeRelateLookup =
    "SELECT target_rid FROM oplog WHERE op_type = 'relate' AND (CASE WHEN json_valid(payload) "
    "THEN json_extract(payload, '$.src') END) = ?1 AND (CASE WHEN json_valid(payload) THEN "
    "json_extract(payload, '$.dst') END) = ?2 AND (CASE WHEN json_valid(payload) THEN "
    "json_extract(payload, '$.rel_type') END) = ?3 ORDER BY hlc DESC LIMIT 1";

// The target (the edge id) of the newest "relate" entry of the operation
// log whose payload names src, dst and rel_type; none when there is no such
// entry or its target is NULL. Throws Database.
std::optional<std::string> find_memory_for_edge(Connection& conn, std::string_view src,
                                                std::string_view dst, std::string_view rel_type);
// The same with a failure counted as none (the detectors' use).
std::optional<std::string> find_memory_for_edge_or_none(Connection& conn, std::string_view src,
                                                        std::string_view dst,
                                                        std::string_view rel_type);

// Whether a conflict, in any status, already joins the values dst_a and
// dst_b of src's relation rel_type, under any name a detector gives a side
// of a value: the memories of the live claims (src, rel_type, dst) (the
// claim scan's name), "claim:<src>:<rel_type>:<dst>" (its name for a claim
// without one), and the target of the newest "relate" entry of the edge
// (the relation detector's and the replicated relation's). So one pair of
// values gives one conflict whichever detector sees it first, also against
// rows of earlier builds. At most kValueSideSources memories are read per
// value. Throws Database.
bool value_pair_conflict_exists(Connection& conn, std::string_view src, std::string_view rel_type,
                                std::string_view dst_a, std::string_view dst_b);
inline constexpr int64_t kValueSideSources = 16;

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_SCAN_QUERIES_H_
