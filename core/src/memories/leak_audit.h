// The leak audit: memories that no operation-log entry created or rewrote
// and that replication did not bring either, so nothing records where they
// came from.
//
// The log may have lost its oldest entries, so only memories created at or
// after the oldest remaining entry (the window floor) are judged; older ones
// are never flagged.
//
// On an encrypted database the audit also finds damaged values: every
// memory whose sealed text, metadata, embedding, source or emotional state
// does not open, whatever its age, status or tier, and every other stored
// row whose sealed value does not open (conversation turns, sessions,
// trusted publishers, triggers, conflicts, revisions, patterns, learned
// substitution members, tasks, and operation-log entries whose sealed
// content or vector an export would leave out). A value stored plain before
// its field was sealed is not damaged. On every database it finds the
// memories holding a value of the wrong storage class (a text read back as
// a blob, a vector as text, text in a number's column), a text that is not
// UTF-8, or metadata that is not JSON or nests deeper than kJsonReadDepth,
// which every read names or leaves out as damaged; and the rows of record
// links, memory-entity links, entities, claims, personality traits and
// substitution categories holding a value of another storage class than
// their column declares, or a text that is not UTF-8, which their readers
// leave out or name.

#ifndef VEXLORDB_MEMORIES_LEAK_AUDIT_H_
#define VEXLORDB_MEMORIES_LEAK_AUDIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace memories {

// One damaged row other than a memory: its table, its id (the primary key
// as text; "<memory rid>/<entity name>" for a memory-entity link) and the
// first of its sealed columns that does not open, or of its columns whose
// value is not of its declared form (for an operation-log entry,
// "payload", "embedding" or the column of the wrong storage class).
struct DamagedValue {
  std::string table;
  std::string id;
  std::string column;

  bool operator==(const DamagedValue&) const = default;
};

struct LeakAudit {
  // The smallest oplog timestamp; none when the log is empty.
  std::optional<double> window_floor;
  // Memories in the window without provenance.
  int64_t candidate_count = 0;
  // The newest of them (by created_at), newest first, at most max_rids. A
  // rid that is not text, or not UTF-8 (which no read can ask for), is
  // counted above but left out here, logged; damaged_rids lists it.
  std::vector<std::string> candidate_rids;
  // Damaged memories (a sealed value that does not open, a value of the
  // wrong storage class), and the first of them in rid order, at most
  // max_rids.
  int64_t damaged_count = 0;
  std::vector<std::string> damaged_rids;
  // The other damaged rows, and the first max_rids of them, table by table
  // in the order above (the sealed values, then the declared forms, then
  // the log's entries), each table's in id order (the log's entries in the
  // log's order). On a database stored in the clear no sealed value is
  // looked at.
  int64_t damaged_value_count = 0;
  std::vector<DamagedValue> damaged_values;
};

// The candidates are found under the writer, so the count and the sample
// see one state. A failure to read the floor gives no floor and no
// candidates; a failure of the count or the sample throws its Database
// error. The damaged values are found afterwards on a reader, so the
// decryption of every sealed value holds no writer off.
LeakAudit audit_leak_candidates(VexlorDB& db, uint64_t max_rids);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_LEAK_AUDIT_H_
