// Link marks: how far the memories have been examined for one entity name,
// so that linking a name looks only at what changed since it was last
// linked. A mark is a memory rowid (memories inserted later have larger
// ones) and a position in the queue of rechecks (memories whose text,
// status or links changed), both persisted in the database beside the
// links they describe (tables `entity_link_marks` and
// `entity_link_rechecks`). The invariant of a mark (name, rowid, seq):
//
//   every active memory whose text mentions the name and whose rowid is at
//   most `rowid` is linked to the name, unless a recheck with a seq larger
//   than `seq` names that memory; and `rowid` is at most the largest rowid
//   of `memories`, so a memory inserted later is past the mark.
//
// SQL triggers on `memories` and `memory_entities` queue the rechecks (and
// lower the marks when the newest memory is deleted), so the invariant
// holds whichever engine, process or write path changes the rows; the
// schema script states them. A name without a mark has examined nothing.
// Everything here runs on the writer inside the caller's transaction, and
// rolls back with it.

#ifndef VEXLORDB_CLAIMS_LINK_MARKS_H_
#define VEXLORDB_CLAIMS_LINK_MARKS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb::claims {

struct LinkMark {
  int64_t memory_rowid = 0;  // memories up to this rowid were examined
  int64_t recheck_seq = 0;   // and the rechecks up to this seq

  bool operator==(const LinkMark&) const = default;
};

// The mark of `name`, or none when the name has examined nothing.
std::optional<LinkMark> read_link_mark(Connection& conn, std::string_view name);

// What a name is marked with once every memory and every recheck now in the
// database has been examined for it: the largest memory rowid and the
// largest recheck seq (0 when there is none).
LinkMark link_horizon(Connection& conn);

// Stores the mark of `name`.
void write_link_mark(Connection& conn, std::string_view name, const LinkMark& mark);

// Keeps the recheck queue short: once it holds about twice `retained`
// entries, the oldest beyond the newest `retained` are deleted together
// with the marks that have not examined them yet (those names are examined
// over every memory when next linked).
void prune_link_rechecks(Connection& conn, int64_t retained);

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_LINK_MARKS_H_
