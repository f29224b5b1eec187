// The conversation buffer: the last few turns of a conversation per
// namespace, so an agent can reload its recent dialogue after a restart.
//
// Turns are working state, not memories: they are neither embedded,
// recalled, written to the operation log nor replicated. Table
// conversation_turns (engine/schema.sql); its AUTOINCREMENT id orders the
// turns of a namespace and never goes back after deletions.
//
// Invariants:
//  - On an encrypted database the stored content and role are sealed
//    (base64 of nonce || ciphertext || tag, a fresh nonce per value) and
//    opened on every read; a role stored before roles were sealed is plain
//    and read as stored. A turn whose sealed content or role does not open
//    is damaged: reads leave it out, with an error log naming its id. The
//    namespace is stored in clear (it is the lookup key).
//  - An empty or all-blank namespace means "default"; any other namespace
//    is used exactly as given.
//  - record_turn inserts the turn and trims the namespace to its newest
//    max_turns turns in one write transaction: a failed trim leaves no turn
//    behind.
//  - No text of a turn is written to a log line or an operation-log entry.
//
// Locking: every function takes the connection it needs itself (the writer
// through VexlorDB::write, a reader for reads) and must not be called while
// the caller holds one. Opening sealed contents runs after the connection
// is released.

#ifndef VEXLORDB_SESSIONS_TURNS_H_
#define VEXLORDB_SESSIONS_TURNS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace sessions {

struct Turn {
  std::string role;
  std::string content;  // clear text
  double created_at = 0.0;
};

// "default" for an empty or all-white-space (Unicode) namespace, else `ns` unchanged.
// Shared by the turn buffer and the task list.
std::string working_namespace(std::string_view ns);

// Appends a turn and keeps the namespace's newest `max_turns` turns (0 keeps
// every turn). Returns the new turn's row id.
int64_t record_turn(VexlorDB& db, std::string_view ns, std::string_view role,
                    std::string_view content, uint64_t max_turns);

// The newest `limit` intact turns of the namespace, oldest first.
std::vector<Turn> recent_turns(VexlorDB& db, std::string_view ns, uint64_t limit);

// Deletes every turn of the namespace; returns how many were deleted.
uint64_t clear_turns(VexlorDB& db, std::string_view ns);

}  // namespace sessions
}  // namespace vexlordb

#endif  // VEXLORDB_SESSIONS_TURNS_H_
