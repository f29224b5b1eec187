// The operation-log rows a recorded memory leaves: the applied "record"
// entry and the pending entries of its follow-up work. The rows are those
// VexlorDB::log_op_in_tx and VexlorDB::log_op_pending_in_tx write, through
// statements the write path keeps prepared (statement_cache.h).

#ifndef VEXLORDB_MEMORIES_RECORD_ENTRIES_H_
#define VEXLORDB_MEMORIES_RECORD_ENTRIES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// Appends the applied "record" entry `op_id` for `rid` inside the caller's
// transaction on the writer `conn`. The clock ticks here, under the writer
// lock, so clock order is commit order.
void append_record_entry(VexlorDB& db, Connection& conn, const std::string& op_id,
                         const std::string& rid, const std::string& payload,
                         std::span<const uint8_t> embedding_hash, int64_t generation);

// Appends a pending entry of `op_type` for `rid`; returns its op id. The
// caller reports it with note_pending_committed() once committed.
std::string append_pending_entry(VexlorDB& db, Connection& conn, std::string_view op_type,
                                 const std::string& rid, const std::string& payload);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_RECORD_ENTRIES_H_
