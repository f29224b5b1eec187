// Typed record links: one record supports, questions, contradicts,
// supersedes (...) another, addressed by rid. Each link is one row of
// `record_links`, unique per (source_rid, target_rid, link_type).
//
// A row is live when its status is "active" and its selection_state is
// "selected"; readers see live rows only. status follows the endpoints
// ("broken_source_forgotten" / "broken_target_forgotten" once one is
// forgotten, see forget.h); selection_state is "selected", or for supersedes
// rows also "rejected_conflict" or "retracted" (see supersedes.h).
//
// Writes: link_core() is the one writer of new rows; it writes the row and
// its "link" operation-log entry together in the savepoint "link_core_txn".
// unlink() writes its change and its "unlink" entry in one transaction.

#ifndef VEXLORDB_MEMORIES_LINKS_H_
#define VEXLORDB_MEMORIES_LINKS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "base/types.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// One requested link from a given source.
struct RecordLink {
  std::string target_rid;
  LinkType link_type;
};

// What link_core did: the link's id, whether this call inserted the row,
// and the state of the row (the new row's, or the one that was already there
// for the triple).
struct LinkOutcome {
  std::string link_id;
  bool inserted = false;
  std::string status;           // "active" for a new row
  std::string selection_state;  // "selected" for a new row

  bool live() const { return status == "active" && selection_state == "selected"; }
};

// Writes a new link inside the caller's write transaction on `conn` (the
// writer, held by the caller), in a savepoint of its own, so the row and its
// "link" entry are written together or not at all.
//   - An empty source or target rid, or a link from a record to itself:
//     InvalidInput; nothing is read or written.
//   - A row already stored for the triple, in any state: its id and state
//     are returned with inserted false, and nothing is written; the row is
//     not revived. Callers that report the link as existing check live().
//   - A supersedes link is admitted by gate_supersedes() (its refusals are
//     thrown); other types accept any rids, stored or not.
// Throws Database and Serialization.
LinkOutcome link_core(VexlorDB& db, Connection& conn, std::string_view source_rid,
                      const RecordLink& link);
// The same in a write transaction of its own.
LinkOutcome link_core(VexlorDB& db, std::string_view source_rid, const RecordLink& link);

// Throws the InvalidInput that names the state of a row that exists for the
// triple but is not live (retracted, rejected or broken).
void require_live(const LinkOutcome& outcome, std::string_view source_rid,
                  const RecordLink& link);

// The public form: link_core() in its own transaction; returns the link id.
// A row that exists for the triple but is not live (retracted, rejected or
// broken) is refused with InvalidInput naming its state, because no reader
// would see the link. A new link records a "caller_used" ranking label for
// the source and then the target; label failures are dropped.
std::string link(VexlorDB& db, std::string_view source_rid, const RecordLink& link);

// Removes the link of the triple: a supersedes row is retracted (whatever its
// status) and its target's chain refolded; a row of another type is
// deleted. True when a row changed; then the "unlink" entry is written in
// the same transaction. Throws Database and Serialization; on failure
// nothing stays.
bool unlink(VexlorDB& db, std::string_view source_rid, std::string_view target_rid,
            const LinkType& link_type);

enum class LinkDirection { Outbound, Inbound, Both };

// One live link seen from a record.
struct LinkedRecord {
  std::string rid;        // the record at the other end
  std::string link_type;  // the stored type name
  double created_at = 0;
  // "outbound" when the link starts at the queried rid, "inbound" when it
  // ends there.
  std::string direction;
};

// The live links of `rid`, optionally of one type, read on the writer
// connection under one hold: for Outbound or Both the links it starts, then
// for Inbound or Both the links that end at it, each oldest first. A
// contradicts link counts both ways: for Outbound (and for Inbound) alone,
// when no type or the contradicts type is asked, the contradicts links of
// the other direction follow, with their true direction. A damaged link (a
// value of the wrong storage class, a text that is not UTF-8) is left out,
// with an error log naming it. Throws Database.
std::vector<LinkedRecord> linked_records(VexlorDB& db, std::string_view rid,
                                         LinkDirection direction,
                                         const std::optional<LinkType>& link_type);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_LINKS_H_
