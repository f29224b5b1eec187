#include "sessions/digest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "conflicts/conflict_store.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "memories/listing.h"

namespace vexlordb::sessions {

namespace {

// SQLite binds signed 64-bit integers; a larger count means "no bound".
template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    items[i].serialize(out);
  }
  out.push_back(']');
}

// Pending triggers, highest urgency first, at most `limit`, and the count
// of all of them. The trigger log is filled by the think cycle; until one
// has run both are empty.
void read_pending_triggers(Connection& conn, uint64_t limit, SessionDigest& digest) {
  Statement st = conn.prepare(
      "SELECT trigger_id, trigger_type, urgency, reason FROM trigger_log "
      "WHERE status = 'pending' ORDER BY urgency DESC LIMIT ?1");
  st.bind(1, sql_limit(limit));
  while (st.step()) {
    const std::optional<std::string> id = intact_id(st, 0, "trigger");
    if (!id) continue;
    std::optional<DigestTrigger> trigger = unless_damaged(SealedRow{"trigger", *id}, [&] {
      return DigestTrigger{*id, st.checked_text(1), st.checked_double(2), st.checked_text(3)};
    });
    if (trigger) digest.pending_triggers.push_back(std::move(*trigger));
  }
  Statement count = conn.prepare("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
  count.step();
  digest.pending_trigger_count = static_cast<uint64_t>(count.checked_int64(0));
}

// The stored JSON text of the last maintenance report, or none before the
// first maintenance cycle.
std::optional<std::string> read_last_maintenance(Connection& conn) {
  return VexlorDB::get_meta(conn, "last_maintenance_cycle");
}

}  // namespace

const char* digest_status_text(DigestStatus status) {
  return status == DigestStatus::kSuperseded ? "superseded" : "active";
}

std::optional<DigestEntry> read_entry(const memories::MemoryReader& reader, const Statement& row,
                                      uint64_t snippet_chars) {
  std::optional<memories::Memory> memory = reader.read_intact(row);
  if (!memory) return std::nullopt;
  DigestEntry entry;
  entry.rid = std::move(memory->rid);
  entry.snippet = std::string(utf8_prefix(memory->text, snippet_chars));
  entry.importance = memory->importance;
  entry.created_at = memory->created_at;
  entry.namespace_ = std::move(memory->namespace_);
  return entry;
}

void append_json_key(std::string& out, const char* key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void append_json_string(std::string& out, std::string_view text) {
  out.append(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back to the same double, laid out as
  // Python's repr does: positional from 1e-4 up to 1e16, else exponent form.
  const double magnitude = std::fabs(value);
  const std::chars_format layout = value == 0 || (magnitude >= 1e-4 && magnitude < 1e16)
                                       ? std::chars_format::fixed
                                       : std::chars_format::scientific;
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, layout);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  out.append(text);
  // Keep the value a float for readers that type numbers by their form.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void append_json_opt_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

void DigestEntry::serialize(std::string& out) const {
  out.push_back('{');
  append_json_key(out, "rid");
  append_json_string(out, rid);
  out.push_back(',');
  append_json_key(out, "snippet");
  append_json_string(out, snippet);
  out.push_back(',');
  append_json_key(out, "importance");
  append_json_float(out, importance);
  out.push_back(',');
  append_json_key(out, "created_at");
  append_json_float(out, created_at);
  out.push_back(',');
  append_json_key(out, "namespace");
  append_json_string(out, namespace_);
  out.push_back(',');
  append_json_key(out, "current_status");
  append_json_string(out, digest_status_text(current_status));
  out.push_back(',');
  append_json_key(out, "superseded_by");
  append_json_opt_string(out, superseded_by);
  out.push_back(',');
  append_json_key(out, "disputed");
  out.append(disputed ? "true" : "false");
  out.push_back('}');
}

void DigestConflict::serialize(std::string& out) const {
  out.push_back('{');
  append_json_key(out, "conflict_id");
  append_json_string(out, conflict_id);
  out.push_back(',');
  append_json_key(out, "conflict_type");
  append_json_string(out, conflict_type);
  out.push_back(',');
  append_json_key(out, "priority");
  append_json_string(out, priority);
  out.push_back(',');
  append_json_key(out, "memory_a");
  append_json_string(out, memory_a);
  out.push_back(',');
  append_json_key(out, "memory_b");
  append_json_string(out, memory_b);
  out.push_back('}');
}

void DigestTrigger::serialize(std::string& out) const {
  out.push_back('{');
  append_json_key(out, "trigger_id");
  append_json_string(out, trigger_id);
  out.push_back(',');
  append_json_key(out, "trigger_type");
  append_json_string(out, trigger_type);
  out.push_back(',');
  append_json_key(out, "urgency");
  append_json_float(out, urgency);
  out.push_back(',');
  append_json_key(out, "reason");
  append_json_string(out, reason);
  out.push_back('}');
}

void SessionDigest::serialize(std::string& out) const {
  out.push_back('{');
  append_json_key(out, "narrative_head");
  if (narrative_head) {
    narrative_head->serialize(out);
  } else {
    out.append("null");
  }
  out.push_back(',');
  append_json_key(out, "top_decisions");
  append_list(out, top_decisions);
  out.push_back(',');
  append_json_key(out, "open_conflicts");
  append_list(out, open_conflicts);
  out.push_back(',');
  append_json_key(out, "open_conflict_count");
  out.append(std::to_string(open_conflict_count));
  out.push_back(',');
  append_json_key(out, "pending_triggers");
  append_list(out, pending_triggers);
  out.push_back(',');
  append_json_key(out, "pending_trigger_count");
  out.append(std::to_string(pending_trigger_count));
  out.push_back(',');
  append_json_key(out, "last_maintenance");
  append_json_opt_string(out, last_maintenance);
  out.push_back('}');
}

SessionDigest session_digest(VexlorDB& db, const SessionDigestConfig& config) {
  SessionDigest digest;

  // Narrative head: the newest active record of the namespace, as it is;
  // its status, supersession and disputes are not looked up.
  if (config.narrative_namespace) {
    if (std::optional<memories::Memory> head =
            memories::chain_head(db, *config.narrative_namespace)) {
      DigestEntry entry;
      entry.rid = std::move(head->rid);
      entry.snippet = std::string(utf8_prefix(head->text, config.snippet_chars));
      entry.importance = head->importance;
      entry.created_at = head->created_at;
      entry.namespace_ = std::move(head->namespace_);
      digest.narrative_head = std::move(entry);
    }
  }

  const bool hide_superseded = db.status_read_policy() && !config.include_superseded;

  // Top decisions with their dispute and supersession, on one reader hold.
  {
    // The unary '+' keeps the status and namespace terms off their indexes
    // (nearly every row is active, and a namespace may hold most rows), so
    // the planner walks idx_memories_importance from the top and stops after
    // max_decisions matches instead of sorting every active record.
    std::string sql = str_cat("SELECT ", memories::kMemoryColumns,
                              " FROM memories WHERE +consolidation_status = 'active' AND "
                              "importance >= 0.7");
    if (config.namespace_) sql += " AND +namespace = ?2";
    if (hide_superseded) {
      sql +=
          " AND NOT EXISTS (SELECT 1 FROM record_links l WHERE l.target_rid = memories.rid "
          "AND l.link_type = 'supersedes' AND l.status = 'active' "
          "AND l.selection_state = 'selected')";
    }
    sql += " ORDER BY importance DESC, created_at DESC LIMIT ?1";

    ConnectionGuard conn = db.reader();
    Statement rows = conn->prepare(sql);
    rows.bind(1, sql_limit(config.max_decisions));
    if (config.namespace_) rows.bind(2, *config.namespace_);
    const memories::MemoryReader reader(rows, db.encryption());
    while (rows.step()) {
      std::optional<DigestEntry> entry = read_entry(reader, rows, config.snippet_chars);
      if (entry) digest.top_decisions.push_back(std::move(*entry));
    }

    Statement disputed = conn->prepare(
        "SELECT EXISTS(SELECT 1 FROM conflicts WHERE status = 'open' "
        "AND (memory_a = ?1 OR memory_b = ?1))");
    Statement superseding = conn->prepare(
        "SELECT source_rid FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' "
        "AND status = 'active' AND selection_state = 'selected' LIMIT 1");
    for (DigestEntry& entry : digest.top_decisions) {
      disputed.reset();
      disputed.bind(1, entry.rid);
      disputed.step();
      entry.disputed = disputed.checked_int64(0) != 0;
      if (!hide_superseded) {
        superseding.reset();
        superseding.bind(1, entry.rid);
        if (superseding.step()) entry.superseded_by = superseding.checked_text(0);
      }
    }
  }
  for (DigestEntry& entry : digest.top_decisions) {
    entry.current_status =
        entry.superseded_by ? DigestStatus::kSuperseded : DigestStatus::kActive;
  }

  // Open conflicts: without a namespace through the conflict store (most
  // urgent first), with one by memory_a's namespace, newest first.
  if (!config.namespace_) {
    conflicts::ConflictFilter filter;
    filter.status = conflicts::kStatusOpen;
    for (conflicts::Conflict& c : conflicts::get_conflicts(db, filter, config.max_conflicts)) {
      digest.open_conflicts.push_back(DigestConflict{std::move(c.conflict_id),
                                                     std::move(c.conflict_type),
                                                     std::move(c.priority),
                                                     std::move(c.memory_a),
                                                     std::move(c.memory_b)});
    }
  }
  {
    ConnectionGuard conn = db.reader();
    if (!config.namespace_) {
      Statement count = conn->prepare("SELECT COUNT(*) FROM conflicts WHERE status = 'open'");
      count.step();
      digest.open_conflict_count = static_cast<uint64_t>(count.checked_int64(0));
    } else {
      Statement list = conn->prepare(
          "SELECT c.conflict_id, c.conflict_type, c.priority, c.memory_a, c.memory_b "
          "FROM conflicts c WHERE c.status = 'open' AND EXISTS (SELECT 1 FROM memories m "
          "WHERE m.rid = c.memory_a AND m.namespace = ?1) ORDER BY c.detected_at DESC LIMIT ?2");
      list.bind(1, *config.namespace_);
      list.bind(2, sql_limit(config.max_conflicts));
      while (list.step()) {
        const std::optional<std::string> id = intact_id(list, 0, "conflict");
        if (!id) continue;
        std::optional<DigestConflict> conflict = unless_damaged(SealedRow{"conflict", *id}, [&] {
          return DigestConflict{*id, list.checked_text(1), list.checked_text(2),
                                list.checked_text(3), list.checked_text(4)};
        });
        if (conflict) digest.open_conflicts.push_back(std::move(*conflict));
      }
      Statement count = conn->prepare(
          "SELECT COUNT(*) FROM conflicts c WHERE c.status = 'open' AND EXISTS "
          "(SELECT 1 FROM memories m WHERE m.rid = c.memory_a AND m.namespace = ?1)");
      count.bind(1, *config.namespace_);
      count.step();
      digest.open_conflict_count = static_cast<uint64_t>(count.checked_int64(0));
    }

    // Triggers are never filtered by namespace.
    read_pending_triggers(*conn, config.max_triggers, digest);
    digest.last_maintenance = read_last_maintenance(*conn);
  }
  // A trigger's reason quotes memory texts and is sealed at rest on an
  // encrypted database; a reason another writer left plain reads as stored.
  // A damaged trigger is left out (and still counted as pending).
  std::erase_if(digest.pending_triggers, [&](DigestTrigger& t) {
    const SealedRow row{"trigger", t.trigger_id};
    std::optional<std::string> reason = unless_damaged(row, [&] {
      return open_sealed_or_plain(db.encryption(), row, "reason", std::move(t.reason));
    });
    if (!reason) return true;
    t.reason = std::move(*reason);
    return false;
  });
  return digest;
}

}  // namespace vexlordb::sessions
