// The session digest: the one report an agent reads when it starts or
// resumes a session. It shows where the running narrative stopped (the
// newest record of a namespace), the important decisions in force, the
// open conflicts, the triggers waiting to be handled and the report of the
// last maintenance cycle.
//
// The digest only reads: it writes no row and no operation-log entry. Its
// sections are not read under one transaction, so a write landing between
// two sections may show in a later one and not in an earlier one.
//
// Invariants:
//  - A decision is an active record of importance >= 0.7 (inclusive); ties
//    on importance go to the newer record.
//  - Superseded records are left out of the decisions when the database's
//    read policy excludes them and the caller did not ask to include them;
//    otherwise a superseded decision is listed with its superseding rid.
//  - Snippets are cut to a number of characters (Unicode scalar values),
//    never inside a character, with no marker.
//  - A stored text that cannot be opened on an encrypted database never
//    shows as a snippet: the entry is kept with an empty snippet and a
//    warning naming its rid (and no text) is logged.
//  - With a namespace, a conflict belongs to the namespace of its memory_a.
//
// Locking: session_digest takes the connections it needs itself (a reader
// for its own queries; the conflict store and the listing take theirs) and
// must not be called while the caller holds one. Opening sealed texts runs
// after the connection is released.

#ifndef VEXLORDB_SESSIONS_DIGEST_H_
#define VEXLORDB_SESSIONS_DIGEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "memories/memory.h"

namespace vexlordb {

class VexlorDB;

namespace sessions {

struct SessionDigestConfig {
  std::optional<std::string> narrative_namespace;  // none: no narrative head
  uint64_t max_decisions = 8;
  uint64_t max_conflicts = 5;
  uint64_t max_triggers = 5;
  uint64_t snippet_chars = 240;
  std::optional<std::string> namespace_;  // restricts decisions and conflicts
  bool include_superseded = false;
};

enum class DigestStatus { kActive, kSuperseded };

// "active" or "superseded".
const char* digest_status_text(DigestStatus status);

// One memory as a digest or a changes-since report shows it.
struct DigestEntry {
  std::string rid;
  std::string snippet;
  double importance = 0;
  double created_at = 0;
  std::string namespace_;
  DigestStatus current_status = DigestStatus::kActive;
  std::optional<std::string> superseded_by;
  bool disputed = false;

  void serialize(std::string& out) const;
};

struct DigestConflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string memory_a;
  std::string memory_b;

  void serialize(std::string& out) const;
};

struct DigestTrigger {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0;
  std::string reason;

  void serialize(std::string& out) const;
};

struct SessionDigest {
  std::optional<DigestEntry> narrative_head;
  std::vector<DigestEntry> top_decisions;
  std::vector<DigestConflict> open_conflicts;
  uint64_t open_conflict_count = 0;
  std::vector<DigestTrigger> pending_triggers;
  uint64_t pending_trigger_count = 0;
  // The stored JSON text of the last maintenance report, not parsed.
  std::optional<std::string> last_maintenance;

  // Appends the compact JSON form: keys in field order, floats in their
  // shortest round-trip form (non-finite ones as null), absent values as
  // null. Never fails: a byte that is not UTF-8 is written as U+FFFD.
  void serialize(std::string& out) const;
};

SessionDigest session_digest(VexlorDB& db, const SessionDigestConfig& config);

// Helpers shared with the changes-since report.

// One row of a SELECT of memories::kMemoryColumns as an entry, its snippet
// the first `snippet_chars` characters of its text; none for a damaged
// memory (MemoryReader::read_intact: logged), whose stored values are
// never shown.
std::optional<DigestEntry> read_entry(const memories::MemoryReader& reader, const Statement& row,
                                      uint64_t snippet_chars);

// JSON writing pieces: a key with its colon, a string (invalid UTF-8 replaced by U+FFFD), a
// float (shortest round-trip form, null when not finite) and an optional
// string (null when absent).
void append_json_key(std::string& out, const char* key);
void append_json_string(std::string& out, std::string_view text);
void append_json_float(std::string& out, double value);
void append_json_opt_string(std::string& out, const std::optional<std::string>& text);

}  // namespace sessions
}  // namespace vexlordb

#endif  // VEXLORDB_SESSIONS_DIGEST_H_
