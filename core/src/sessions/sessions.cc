#include "sessions/sessions.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/ids.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/post_record.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"

namespace vexlordb::sessions {

namespace {

constexpr std::string_view kSessionColumns =
    "SELECT session_id, namespace, client_id, status, started_at, ended_at, summary, "
    "avg_valence, memory_count, topics, metadata FROM sessions ";

// At most this many entity names are kept as a session's topics.
constexpr int kMaxTopics = 20;

// At most this many of an ending session's memories still waiting for their
// entity extraction are extracted by the end itself (the oldest first), so
// that the topics its end reads do not depend on how far the workers have
// got; the workers extract the others, after the topics were read.
constexpr int64_t kMaxExtractedAtEnd = 256;

// The summary stored when the session stopped being active.
SessionSummary stored_summary(Connection& conn, std::string_view session_id) {
  Statement st = conn.prepare(
      "SELECT started_at, ended_at, memory_count, avg_valence, topics FROM sessions "
      "WHERE session_id = ?1");
  st.bind(1, session_id);
  if (!st.step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  const double started_at = st.checked_double(0);
  // Ended and abandoned rows always carry ended_at; a row without one
  // reports no duration rather than a negative one.
  const double ended_at = st.checked_opt_double(1).value_or(started_at);
  return SessionSummary{std::string(session_id), ended_at - started_at, st.checked_int64(2),
                        st.checked_opt_double(3).value_or(0.0),
                        string_list_or_empty(st.checked_text(4))};
}

void read_session_values(const Statement& st, const EncryptionProvider* provider, SealedRow row,
                         Session& s) {
  s.ns = st.checked_text(1);
  s.client_id = st.checked_text(2);
  s.status = st.checked_text(3);
  s.started_at = st.checked_double(4);
  s.ended_at = st.checked_opt_double(5);
  s.summary = open_sealed_or_plain(provider, row, "summary", st.checked_opt_text(6));
  s.avg_valence = st.checked_opt_double(7);
  s.memory_count = st.checked_int64(8);
  s.topics = string_list_or_empty(st.checked_text(9));
  s.metadata = parse_stored_json(
      "metadata", open_sealed_or_plain(provider, row, "metadata", st.checked_text(10)));
}

}  // namespace

Session row_to_session(const Statement& st, const EncryptionProvider* provider) {
  Session s;
  s.session_id = st.checked_text(0);
  const SealedRow row{"session", s.session_id};
  read_of(row, [&] { read_session_values(st, provider, row, s); });
  return s;
}

namespace {

// What a refused start adds: the active session's id and what to do. Read
// on the connection of the refused insert, which still holds the writer.
std::string active_session_hint(Connection& conn, std::string_view ns,
                                std::string_view client_id) {
  Statement st = conn.prepare(
      "SELECT session_id FROM sessions WHERE namespace = ?1 AND client_id = ?2 AND "
      "status = 'active'");
  st.bind_all(ns, client_id);
  if (!st.step()) return "";
  const std::optional<std::string> id = intact_id(st, 0, "session");
  if (!id) {
    return ": its stored session id is damaged, so no call can end it by id; start one for "
           "another client_id";
  }
  return str_cat(": its session id is ", *id,
                 "; end it with session_end() first, or start one for another client_id");
}

}  // namespace

std::string session_start(VexlorDB& db, std::string_view ns, std::string_view client_id,
                          const nlohmann::json& metadata) {
  const std::string session_id = new_id();
  const double started_at = now_secs();
  const auto hlc = db.tick_hlc().to_bytes();
  const std::string metadata_text = encrypt_text(db.encryption(), payload_text(metadata));
  const int64_t generation = db.applied_generation();

  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  {
    Statement insert = conn.prepare(
        "INSERT INTO sessions (session_id, namespace, client_id, status, started_at, metadata, "
        "hlc, origin_actor) VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?6, ?7)");
    insert.bind_all(session_id, ns, client_id, started_at, metadata_text,
                    std::span<const uint8_t>(hlc), db.actor_id());
    try {
      insert.run();
    } catch (const VexlorDbError&) {
      // Read while the failed statement still lives, so the code is its own.
      if (sqlite3_extended_errcode(conn.handle()) == SQLITE_CONSTRAINT_UNIQUE) {
        throw VexlorDbError::SessionConflict(
            str_cat("active session already exists for namespace=", ns, ", client_id=",
                    client_id, active_session_hint(conn, ns, client_id)));
      }
      throw;
    }
  }
  nlohmann::json payload;
  payload["client_id"] = client_id;
  payload["namespace"] = ns;
  payload["session_id"] = session_id;
  payload["started_at"] = started_at;
  db.log_op_in_tx(conn, "session_start", session_id, payload, std::nullopt, std::nullopt,
                  generation);
  scope.commit();
  // After the commit, before the writer is released: a memory written next
  // is stamped with this session only once the session exists.
  db.set_active_session(std::string(ns), session_id);
  return session_id;
}

SessionSummary session_end(VexlorDB& db, std::string_view session_id,
                           const std::optional<std::string>& summary) {
  claims::extract_waiting_memories(db, kMaxExtractedAtEnd, session_id);
  const double ended_at = now_secs();
  const int64_t generation = db.applied_generation();

  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  SessionSummary result{std::string(session_id), 0.0, 0, 0.0, {}};
  {
    Statement counts = conn.prepare(
        "SELECT COUNT(*), COALESCE(AVG(valence), 0.0) FROM memories WHERE session_id = ?1");
    counts.bind(1, session_id);
    counts.step();
    result.memory_count = counts.checked_int64(0);
    result.avg_valence = counts.checked_double(1);
  }
  {
    Statement topics = conn.prepare(
        "SELECT DISTINCT e.name FROM entities e "
        "JOIN memory_entities me ON me.entity_name = e.name "
        "JOIN memories m ON m.rid = me.memory_rid WHERE m.session_id = ?1 LIMIT ?2");
    topics.bind_all(session_id, kMaxTopics);
    while (topics.step()) {
      // A damaged entity (a name that is not text, or not UTF-8) is left
      // out, logged.
      if (std::optional<std::string> name = intact_id(topics, 0, "entity")) {
        result.topics.push_back(std::move(*name));
      }
    }
  }
  const std::string topics_text = payload_text(result.topics);
  std::optional<double> started_at;
  {
    Statement st = conn.prepare("SELECT started_at FROM sessions WHERE session_id = ?1");
    st.bind(1, session_id);
    if (!st.step()) {
      throw VexlorDbError::Database(
          str_cat(VexlorDbError::kNoRows, ": no session has the id '", session_id,
                  "' (session_start() returns the ids; session_history() lists a client's "
                  "sessions)"));
    }
    started_at = st.checked_double(0);
  }
  const int64_t changed = conn.execute(
      "UPDATE sessions SET status = 'ended', ended_at = ?1, avg_valence = ?2, "
      "memory_count = ?3, topics = ?4, summary = ?5 WHERE session_id = ?6 AND status = 'active'",
      ended_at, result.avg_valence, result.memory_count, topics_text,
      summary ? std::optional<std::string>(encrypt_text(db.encryption(), *summary)) : std::nullopt,
      session_id);
  if (changed == 0) {
    // Ended or abandoned before: the stored values stand and no second
    // entry is written. Nothing was changed, so the transaction just ends.
    result = stored_summary(conn, session_id);
  } else {
    result.duration_secs = ended_at - *started_at;
    nlohmann::json payload;
    payload["avg_valence"] = result.avg_valence;
    payload["duration_secs"] = result.duration_secs;
    payload["ended_at"] = ended_at;
    payload["memory_count"] = result.memory_count;
    payload["session_id"] = session_id;
    db.log_op_in_tx(conn, "session_end", std::string(session_id), payload, std::nullopt,
                    std::nullopt, generation);
    scope.commit();
  }
  // Still under the writer: no memory written after this point is stamped
  // with the session. Done in both cases, so a map that still pointed at a
  // session that is no longer active stops doing so.
  db.forget_active_session(std::string(session_id));
  return result;
}

std::optional<Session> active_session(VexlorDB& db, std::string_view ns,
                                      std::string_view client_id) {
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      str_cat(kSessionColumns, "WHERE namespace = ?1 AND client_id = ?2 AND status = 'active'"));
  st.bind_all(ns, client_id);
  if (!st.step()) return std::nullopt;
  // A damaged id names no session a call can ask for: the row is left out,
  // logged. Damage in another value raises, naming the session.
  if (!intact_id(st, 0, "session")) return std::nullopt;
  return row_to_session(st, db.encryption());
}

std::vector<Session> session_history(VexlorDB& db, std::string_view ns,
                                     std::string_view client_id, uint64_t limit) {
  ConnectionGuard conn = db.reader();
  return intact_page(limit, [&](uint64_t rows_wanted) {
    Statement st = conn->prepare(std::string(kSessionColumns) +
                                 "WHERE namespace = ?1 AND client_id = ?2 "
                                 "ORDER BY started_at DESC LIMIT ?3");
    st.bind_all(ns, client_id, sql_limit(rows_wanted));
    std::vector<Session> sessions;
    uint64_t rows = 0;
    while (st.step()) {
      ++rows;
      std::optional<Session> s = unless_damaged(SealedRow{"session", st.column_text_view(0)},
                                                [&] { return row_to_session(st, db.encryption()); });
      if (s) sessions.push_back(std::move(*s));
    }
    return std::pair(rows, std::move(sessions));
  });
}

uint64_t session_abandon_stale(VexlorDB& db, double max_age_hours) {
  const double now = now_secs();
  const double cutoff = now - max_age_hours * 3600.0;
  WriteScope scope = db.begin_write();
  Connection& conn = scope.conn();
  const int64_t changed = conn.execute(
      "UPDATE sessions SET status = 'abandoned', ended_at = ?1 "
      "WHERE status = 'active' AND started_at < ?2",
      now, cutoff);
  if (changed == 0) return 0;  // the map is left alone
  // Read inside the transaction, so it sees this sweep; installed after the
  // commit while the writer is still held.
  std::unordered_map<std::string, std::string> map = VexlorDB::load_active_sessions(conn);
  scope.commit();
  db.set_active_sessions(std::move(map));
  return static_cast<uint64_t>(changed);
}

}  // namespace vexlordb::sessions
