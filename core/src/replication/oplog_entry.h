// OplogEntry: one operation-log entry as it travels between databases.
//
// This is the whole replication wire format. The engine does no transport:
// a host carries the entries from one database's export to another's apply
// by any means. The host's transport is the trust boundary: entries are
// exported with their content opened (an encrypted database opens what it
// sealed), and a receiving database trusts what it is given as far as an
// authoritative origin, if one is set, allows (apply.h).

#ifndef VEXLORDB_REPLICATION_OPLOG_ENTRY_H_
#define VEXLORDB_REPLICATION_OPLOG_ENTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexlordb::replication {

struct OplogEntry {
  std::string op_id;  // UUIDv7, unique across databases: the duplicate key on apply
  std::string op_type;
  double timestamp = 0;  // seconds, when the operation happened at its origin
  std::optional<std::string> target_rid;
  nlohmann::json payload = nlohmann::json::object();
  std::string actor_id;      // as the writing database stored it; copied unchanged
  std::vector<uint8_t> hlc;  // 16 bytes when an engine wrote it: wall ms, counter, node (BE)
  std::optional<std::vector<uint8_t>> embedding_hash;
  std::string origin_actor;  // the database that first made the operation
  // Little-endian f32 values. Export gives a "record" entry the memory's
  // vector and a "correct" entry the one it was made with, each with the
  // payload member kVectorIdentityMember naming the vector space.
  std::optional<std::vector<uint8_t>> embedding;
};

// The payload member that names the embedder whose vector an exported entry
// carries (the sender's embedder fingerprint). Absent when the sender's
// vector space has no recorded identity. Transport only: a receiver strips
// it before storing the entry.
inline constexpr const char* kVectorIdentityMember = "embedder_fingerprint";

}  // namespace vexlordb::replication

#endif  // VEXLORDB_REPLICATION_OPLOG_ENTRY_H_
