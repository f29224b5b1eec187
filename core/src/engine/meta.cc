// Meta values, engine settings, active sessions and the small counters.

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb {

std::optional<std::string> VexlorDB::get_meta(Connection& conn, std::string_view key) {
  Statement st = conn.prepare("SELECT value FROM meta WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  if (st.column_type(0) != SQLITE_TEXT) {
    throw VexlorDbError::Database(
        str_cat("Invalid column type for meta key '", key, "': the value is not text"));
  }
  return st.column_text(0);
}

void VexlorDB::put_meta(Connection& conn, std::string_view key, std::string_view value) {
  conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", key, value);
}

std::unordered_map<std::string, std::string> VexlorDB::load_active_sessions(Connection& conn) {
  std::unordered_map<std::string, std::string> sessions;
  std::optional<Statement> st;
  try {
    st.emplace(conn.prepare("SELECT namespace, session_id FROM sessions WHERE status = 'active'"));
  } catch (const VexlorDbError&) {
    return sessions;  // no sessions table: nothing to load
  }
  // A session whose id or namespace is damaged (not text, not UTF-8) is
  // left out, logged: no memory is stamped with it.
  while (st->step()) {
    const std::optional<std::string> id = intact_id(*st, 1, "session");
    if (!id) continue;
    std::optional<std::string> ns =
        intact_row(SealedRow{"session", *id}, [&] { return st->checked_text(0); });
    if (ns) sessions[std::move(*ns)] = *id;
  }
  return sessions;
}

// The two policy setters store the in-memory copy after the commit but
// under the writer lock, so concurrent setters leave `meta` and the copy
// equal.
void VexlorDB::set_status_read_policy(bool exclude_superseded) {
  WriteScope scope = begin_write();
  put_meta(scope.conn(), "status_read_policy",
           exclude_superseded ? "exclude_superseded" : "legacy");
  scope.commit();
  status_read_policy_.store(exclude_superseded);
}

GateMode VexlorDB::provenance_gate_mode() const {
  return GateMode(static_cast<GateMode::Value>(provenance_gate_mode_.load()));
}

void VexlorDB::set_provenance_gate_mode(GateMode mode) {
  WriteScope scope = begin_write();
  put_meta(scope.conn(), "provenance_gate_mode", mode.as_str());
  scope.commit();
  provenance_gate_mode_.store(static_cast<uint8_t>(mode.value()));
}

std::optional<std::string> VexlorDB::active_session(const std::string& namespace_) const {
  std::shared_lock lock(sessions_mu_);
  auto it = active_sessions_.find(namespace_);
  if (it == active_sessions_.end()) return std::nullopt;
  return it->second;
}

void VexlorDB::set_active_sessions(std::unordered_map<std::string, std::string> sessions) {
  std::unique_lock lock(sessions_mu_);
  active_sessions_ = std::move(sessions);
}

void VexlorDB::set_active_session(const std::string& namespace_,
                                  const std::string& session_id) {
  std::unique_lock lock(sessions_mu_);
  active_sessions_.insert_or_assign(namespace_, session_id);
}

void VexlorDB::forget_active_session(const std::string& session_id) {
  std::unique_lock lock(sessions_mu_);
  std::erase_if(active_sessions_, [&](const auto& entry) { return entry.second == session_id; });
}

uint64_t VexlorDB::pending_ops() const {
  int64_t n = pending_ops_.load();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace vexlordb
