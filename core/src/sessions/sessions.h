// Sessions: one stretch of work of one agent client in one namespace.
//
// The host starts a session when the agent begins and ends it (optionally
// with a summary) when it stops; it can ask for a client's active session,
// list its past sessions and sweep sessions that were never ended. While a
// session is active the write path stamps new memories of its namespace
// with the session id (through the engine's active-session map), so ending
// the session can summarise what was stored during it. Table sessions
// (engine/schema.sql).
//
// Invariants:
//  - Ids are UUIDv7 texts minted by session_start. Status is "active" at
//    start, then "ended" (session_end) or "abandoned"
//    (session_abandon_stale); nothing moves a session out of either.
//  - At most one active session per (namespace, client_id) (a partial
//    unique index); a second start is a SessionConflict.
//  - session_start and session_end write their row and their operation-log
//    entry ("session_start", "session_end") in one transaction. The stale
//    sweep writes no entry.
//  - The active-session map is keyed by namespace alone: when two clients
//    have active sessions in one namespace it points at the one started
//    last; ending that one drops the namespace from the map, ending the
//    other leaves the map alone. The map follows the table only through
//    these functions (and a sweep that abandons a session reloads it).
//  - Ending a session that is no longer active changes nothing and appends
//    nothing: it returns the summary stored when the session ended.
//  - Session rows are stored in clear, also on an encrypted database.
//
// Locking: every function takes the connection it needs itself and must
// not be called while the caller holds one. The map is changed after the
// row's transaction committed, while the writer is still held (lock order:
// writer, then the map's lock), so no other writer sees the table and the
// map disagree.

#ifndef VEXLORDB_SESSIONS_SESSIONS_H_
#define VEXLORDB_SESSIONS_SESSIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexlordb {

class EncryptionProvider;

class Statement;
class VexlorDB;

namespace sessions {

struct Session {
  std::string session_id;
  std::string ns;
  std::string client_id;
  std::string status;  // "active", "ended" or "abandoned"
  double started_at = 0.0;
  std::optional<double> ended_at;  // none while active
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  int64_t memory_count = 0;
  std::vector<std::string> topics;
  nlohmann::json metadata = nlohmann::json::object();
};

// What session_end reports about the ended session.
struct SessionSummary {
  std::string session_id;
  double duration_secs = 0.0;
  int64_t memory_count = 0;
  double avg_valence = 0.0;  // 0.0 when the session stored no memory
  std::vector<std::string> topics;
};

// Starts an active session for the client in the namespace and points the
// namespace's map entry at it; returns its id. SessionConflict when the
// client already has an active session there.
std::string session_start(VexlorDB& db, std::string_view ns, std::string_view client_id,
                          const nlohmann::json& metadata);

// Ends an active session: counts its memories, their average valence and
// up to 20 entity names they mention, stores them with the summary, and
// drops the session from the map. The entities of its memories still
// waiting for extraction (up to 256 of them, the oldest first) are
// extracted first, so the topics do not depend on the workers' timing. For a session that is no longer active,
// the summary stored when it ended (nothing is written). Database
// ("Query returned no rows") for an unknown id.
SessionSummary session_end(VexlorDB& db, std::string_view session_id,
                           const std::optional<std::string>& summary);

// The client's active session in the namespace, read from the table. One
// whose id is damaged (not text, not UTF-8) is left out, with an error log
// naming it; damage in another value raises the error of row_to_session,
// which names the session.
std::optional<Session> active_session(VexlorDB& db, std::string_view ns,
                                      std::string_view client_id);

// The client's sessions in the namespace of every status, newest start
// first, at most `limit`. A damaged one is left out, with an error log
// naming it.
std::vector<Session> session_history(VexlorDB& db, std::string_view ns,
                                     std::string_view client_id, uint64_t limit);

// Marks abandoned every active session started more than max_age_hours ago
// and, when it marked any, reloads the map from the table. Returns how many
// it marked.
uint64_t session_abandon_stale(VexlorDB& db, double max_age_hours);

// One row of the eleven columns session_id, namespace, client_id, status,
// started_at, ended_at, summary, avg_valence, memory_count, topics,
// metadata. The summary and the metadata are sealed when encryption at
// rest is on and are opened with `provider` (a value stored before they
// were sealed reads as it stands); a sealed one that does not open throws
// damaged_value ("session <id> is damaged: ..."). Topics that are not a
// JSON array of strings read as empty. A NULL or a value of another
// storage class in a required column, or metadata that is not JSON or
// nests deeper than kJsonReadDepth, throws WrongStorageClass naming the
// session (damaged_class).
Session row_to_session(const Statement& st, const EncryptionProvider* provider);

}  // namespace sessions
}  // namespace vexlordb

#endif  // VEXLORDB_SESSIONS_SESSIONS_H_
