// Removing the "reinforce" entries of the operation log that a newer one
// stands for.
//
// Every recall appends one "reinforce" entry per memory it served, and until
// now nothing removed them: most of a long-lived database's log was
// reinforcements. A reinforcement sets absolute values (the memory's
// half-life and last access, which the entry names), and the readers of an
// entry look only at the memory it names: the follower of another engine on
// the file refreshes the memory from its row, a receiving peer stores the
// entry and changes nothing by it. So an entry for which the log holds a
// newer reinforcement of the same memory, later in the log (rowid) and later
// by clock, stands for nothing the newer one does not: it is superseded.
//
// A pass removes the superseded entries of one window of the log, inside
// the caller's write transaction. The windows go round the log in rowid
// order from a cursor kept in `oplog_sweep` (so every engine and process on
// the file shares it), each kGrowthFactor times as many rows as the log has
// grown by since the previous pass (at least kMinWindow, at most
// kMaxWindow): a round over a log of n rows takes the time the log takes to
// grow by n / kGrowthFactor, so the log holds its live entries (about one
// reinforcement per memory besides its other entries) and a third as many
// more. What removal keeps right:
//  - the newest row is never removed (a later entry must exist), and neither
//    are the newest kLagRows: rowids never go back (the follower's position,
//    the saved graph's check of MAX(rowid)), MAX(hlc) stays (the clock is set
//    from it at open), and a follower that has not yet read a removed entry
//    reads the newer one of the same memory, which refreshes it the same way;
//  - a peer's saved position (an op id, with or without its clock value) may
//    name a removed entry: `oplog_removed` keeps, per span of kSpanRows
//    rowids, the first rowid removed and the least and greatest op id
//    removed, and export resumes before the first span whose op-id range
//    holds the position (resume_before_removed); what that sends again a
//    receiver skips, holding it or a newer reinforcement of the memory
//    (held_reinforcement_stands_for), so nothing is skipped and nothing is
//    stored twice;
//  - stats()["operations"] counts the entries logged: the rows held and
//    those removed (removed_entry_count).

#ifndef VEXLORDB_ENGINE_OPLOG_RETENTION_H_
#define VEXLORDB_ENGINE_OPLOG_RETENTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb::oplog_retention {

inline constexpr int64_t kSpanRows = 4096;
inline constexpr int64_t kLagRows = 256;
inline constexpr int64_t kGrowthFactor = 2;
inline constexpr int64_t kMinWindow = 4096;
inline constexpr int64_t kMaxWindow = 32768;

struct SweepPass {
  // The window: the rowids after `after` up to `last`, or, when `last` is
  // not above `after`, up to the end and then from the start up to `last`.
  int64_t after = 0;
  int64_t last = 0;
  uint64_t removed = 0;
};

// One pass over the next window, inside the caller's write transaction on
// `conn`; an empty window (the log is shorter than kLagRows) removes nothing.
// Throws Database.
SweepPass remove_superseded_reinforcements(Connection& conn);

// Where an export from a position naming the op id `op_id`, which the log no
// longer holds, resumes: after the returned rowid. None when no removed entry
// can have had that op id. Throws Database.
std::optional<int64_t> resume_before_removed(Connection& conn, std::string_view op_id);

// Entries removed from the log so far. Throws Database.
int64_t removed_entry_count(Connection& conn);

// True when `op_type` is "reinforce" and the log holds a reinforcement of
// `target_rid` at least as late by clock as `hlc`: an entry received with
// these values stands for nothing new. Throws Database.
bool held_reinforcement_stands_for(Connection& conn, std::string_view op_type,
                                   const std::optional<std::string>& target_rid,
                                   std::span<const uint8_t> hlc);

}  // namespace vexlordb::oplog_retention

#endif  // VEXLORDB_ENGINE_OPLOG_RETENTION_H_
