// Two operations around a session boundary.
//
// what_changed_since tells an agent what happened while it was away: the
// active memories created after a moment and the supersessions recorded
// after it. draft_memories_from_summary goes the other way: it cuts a
// free-text session summary into short facts and records each as a
// provisional semantic memory.
//
// Invariants:
//  - "After" is strictly after: a memory or link stamped exactly at
//    `since` is not reported.
//  - New records are reported as they were created: status "active", no
//    superseding rid, not disputed; a later supersession shows among the
//    transitions instead.
//  - With a namespace, a supersedes link belongs to the namespace of the
//    record it supersedes (its target).
//  - A stored text that cannot be opened on an encrypted database never
//    shows as a snippet (see sessions/digest.h).
//  - Drafting is idempotent per call: fact i of a summary is recorded under
//    a key derived from (namespace, domain, summary) and i, so repeating the
//    same call (after a failure midway, say) returns the rids of the facts
//    already written and writes only the missing ones.
//
// Locking: what_changed_since reads both lists in one read transaction on
// one reader connection, so they see one committed state; texts are opened
// after the connection is released. draft_memories_from_summary takes no
// lock of its own: each fact is one write through the write path, and other
// writers may interleave between facts.

#ifndef VEXLORDB_SESSIONS_CHANGES_SINCE_H_
#define VEXLORDB_SESSIONS_CHANGES_SINCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/digest.h"

namespace vexlordb {

class VexlorDB;

namespace sessions {

struct StatusTransition {
  std::string rid;  // the superseded record (the link's target)
  DigestStatus from = DigestStatus::kActive;
  DigestStatus to = DigestStatus::kSuperseded;
  std::optional<std::string> by_rid;  // the superseding record (the link's source)
  double at = 0;                      // the link's created_at

  void serialize(std::string& out) const;
};

struct ChangesSince {
  double since = 0;
  std::vector<DigestEntry> new_records;               // oldest first
  std::vector<StatusTransition> status_transitions;  // oldest first

  // Compact JSON, written like the session digest.
  void serialize(std::string& out) const;
};

ChangesSince what_changed_since(VexlorDB& db, double since,
                                const std::optional<std::string>& namespace_,
                                uint64_t snippet_chars);

// What drafted memories are recorded with.
inline constexpr size_t kDraftFactMaxChars = 120;
inline constexpr size_t kDraftMaxFacts = 60;
inline constexpr const char* kDraftSource = "session_auto_capture";

// The idempotency key of fact `index` of a drafted summary.
std::string draft_fact_key(std::string_view namespace_, std::string_view domain,
                           std::string_view summary, size_t index);

// Records the facts of `summary` as provisional semantic memories and
// returns their rids in fact order (empty when the summary yields no fact).
// The first failing write ends the call with its error; the facts written
// before it stay, and a repeat of the call returns their rids.
std::vector<std::string> draft_memories_from_summary(VexlorDB& db, std::string_view summary,
                                                     std::string_view namespace_,
                                                     std::string_view domain);

}  // namespace sessions
}  // namespace vexlordb

#endif  // VEXLORDB_SESSIONS_CHANGES_SINCE_H_
