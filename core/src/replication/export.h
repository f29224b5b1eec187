// The sending side of replication and the bookkeeping of each peer's
// progress.
//
// Export order and the cursor. A database exports its log in the order the
// log received the entries. For its own operations that is clock order:
// every local entry takes its clock value under the writer, inside the
// transaction of its change, so commit order, insertion order and (hlc,
// op_id) order agree. Entries applied from a peer keep the peer's older
// clock values, so a relayed entry can sort below entries already exported;
// exporting in insertion order still hands it to the next peer, which makes
// chains of peers (A to B to C) converge.
//
// The cursor is the (hlc, op_id) pair of the last entry a peer received.
// When its op id names an entry of this log, the export continues after that
// entry's place in the log; when it may name a superseded reinforcement the
// log has removed since (engine/oplog_retention.h), it continues before the
// place that entry had, sending again what lies between; otherwise it falls
// back to clock order (entries whose clock is later than the cursor's, or
// equal with a greater op id). A cursor of an op id alone that this log
// never held exports nothing.

#ifndef VEXLORDB_REPLICATION_EXPORT_H_
#define VEXLORDB_REPLICATION_EXPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.h"
#include "replication/oplog_entry.h"

namespace vexlordb {

class VexlorDB;

namespace replication {

// An exported entry before its payload is parsed: the payload's JSON text
// (opened; text that is not JSON stands for an empty object), and the
// identity of the vector space of the entry's vector, which belongs in the
// payload as kVectorIdentityMember (replacing any member of that name).
// The binding parses the text itself.
struct ExportedEntry {
  OplogEntry entry;  // payload not filled in
  std::string payload_json;
  std::optional<std::string> vector_identity;
};

// extract_ops_since without parsing the payloads.
std::vector<ExportedEntry> export_entries(VexlorDB& db, Connection& conn,
                                          const std::optional<std::vector<uint8_t>>& since_hlc,
                                          const std::optional<std::string>& since_op_id,
                                          const std::optional<std::string>& exclude_actor,
                                          uint64_t limit);

// Fills in entry.payload from the text and the vector identity.
void complete_payload(ExportedEntry& exported);

// Up to `limit` entries after the cursor, in export order: entries with a
// clock value whose type does not begin "materialize_", without those whose
// origin_actor is `exclude_actor`. Sealed content is opened; an entry whose
// content, or the vector its own row carries, does not open (or that vector
// is not a blob) is damaged: it is left out with an error log naming its op
// id, type and target rid (the leak audit counts it). A "record"
// entry carries the memory's vector when the stored one is the vector it
// was recorded with (see OplogEntry). Runs on `conn`, the writer, which the
// caller holds for the whole call. Throws Database (a NULL in a text
// column, a clock that is not a blob).
std::vector<OplogEntry> extract_ops_since(VexlorDB& db, Connection& conn,
                                          const std::optional<std::vector<uint8_t>>& since_hlc,
                                          const std::optional<std::string>& since_op_id,
                                          const std::optional<std::string>& exclude_actor,
                                          uint64_t limit);

// The stored (hlc, op_id) watermark of a peer; none when never set. Throws
// Database, also for a stored value of the wrong kind.
std::optional<std::pair<std::vector<uint8_t>, std::string>> get_peer_watermark(
    Connection& conn, const std::string& peer_actor);

// Stores the peer's watermark with the current time, replacing any earlier
// one unconditionally (it may move back). Throws Database.
void set_peer_watermark(Connection& conn, const std::string& peer_actor,
                        const std::vector<uint8_t>& hlc, const std::string& op_id);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_EXPORT_H_
