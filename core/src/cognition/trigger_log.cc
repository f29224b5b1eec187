#include "cognition/trigger_log.h"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "base/encryption.h"
#include "base/ids.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"

namespace vexlordb::cognition {

namespace {

constexpr double kDay = 86400.0;

// By ordinal.
constexpr std::array<const char*, 9> kKinds = {
    "decay_review",         "consolidation_ready", "conflict_escalation",
    "temporal_drift",       "redundancy",          "relationship_insight",
    "valence_trend",        "entity_anomaly",      "pattern_discovered",
};

// The types whose cooldown key is not the plain type-and-rids form.
constexpr std::string_view kGossipType = "gossip_expand_category";
constexpr std::string_view kGossipKeyPrefix = "gossip_";
constexpr std::string_view kEntityAnomalyType = "entity_anomaly";
constexpr std::string_view kRelationshipInsightType = "relationship_insight";

constexpr std::string_view kSelectTriggers =
    "SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, source_rids, "
    "context, created_at, delivered_at, acknowledged_at, acted_at, expires_at FROM trigger_log ";

// A string member of an object, or nothing.
const std::string* context_text(const nlohmann::json& context, const char* key) {
  if (!context.is_object()) return nullptr;
  const auto it = context.find(key);
  return it != context.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Compact JSON of `value`; a byte that is not UTF-8 is written as U+FFFD.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The rows of a kSelectTriggers statement, reason and context as stored,
// and how many rows it read: a row holding a value of the wrong storage
// class is damaged, logged and left out.
std::pair<uint64_t, std::vector<PersistedTrigger>> read_rows(
    Statement& st, std::vector<std::string>& stored_context) {
  std::vector<PersistedTrigger> rows;
  uint64_t read = 0;
  while (st.step()) {
    ++read;
    PersistedTrigger t;
    std::optional<std::string> context =
        unless_damaged(SealedRow{"trigger", st.column_text_view(0)}, [&] {
      t.trigger_id = st.checked_text(0);
      t.trigger_type = st.checked_text(1);
      t.urgency = st.checked_double(2);
      t.status = st.checked_text(3);
      t.reason = st.checked_text(4);
      t.suggested_action = st.checked_text(5);
      t.source_rids = string_list_or_empty(st.checked_text(6));
      std::string stored = st.checked_text(7);
      t.created_at = st.checked_double(8);
      t.delivered_at = st.checked_opt_double(9);
      t.acknowledged_at = st.checked_opt_double(10);
      t.acted_at = st.checked_opt_double(11);
      t.expires_at = st.checked_opt_double(12);
      return stored;
    });
    if (!context) continue;
    stored_context.push_back(std::move(*context));
    rows.push_back(std::move(t));
  }
  return {read, std::move(rows)};
}

// Runs a kSelectTriggers query, whose row limit `bind` binds, on a reader
// and opens the sealed fields after the connection is released. A value
// stored plain (by another writer, or before it was sealed) reads as
// stored; a damaged trigger (a sealed reason or context that does not
// open, a value of the wrong storage class) is left out, with an error log
// naming it, and the query runs
// again with its limit raised by the triggers left out. A context that is
// not JSON reads as an empty object.
template <typename Bind>
std::vector<PersistedTrigger> read_triggers(VexlorDB& db, std::string_view tail, uint64_t limit,
                                            Bind&& bind) {
  return intact_page(limit, [&](uint64_t rows_wanted) {
    std::vector<PersistedTrigger> rows;
    std::vector<std::string> stored_context;
    uint64_t read = 0;
    {
      ConnectionGuard conn = db.reader();
      Statement st = conn->prepare(str_cat(kSelectTriggers, tail));
      bind(st, sql_limit(rows_wanted));
      std::tie(read, rows) = read_rows(st, stored_context);
    }
    const EncryptionProvider* enc = db.encryption();
    std::vector<PersistedTrigger> intact;
    for (size_t i = 0; i < rows.size(); ++i) {
      PersistedTrigger& t = rows[i];
      const SealedRow row{"trigger", t.trigger_id};
      std::optional<std::pair<std::string, std::string>> opened = unless_damaged(row, [&] {
        std::string reason = open_sealed_or_plain(enc, row, "reason", std::move(t.reason));
        return std::pair(std::move(reason),
                         open_sealed_or_plain(enc, row, "context", std::move(stored_context[i])));
      });
      if (!opened) continue;
      t.reason = std::move(opened->first);
      nlohmann::json context = nlohmann::json::parse(opened->second, nullptr, false);
      t.context = context.is_discarded() ? nlohmann::json::object() : std::move(context);
      intact.push_back(std::move(t));
    }
    return std::pair(read, std::move(intact));
  });
}

}  // namespace

TriggerType trigger_type_from_str(std::string_view text) {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (text == kKinds[i]) return static_cast<TriggerType>(i);
  }
  return TriggerType::kDecayReview;
}

const char* trigger_type_name(TriggerType type) {
  return kKinds[static_cast<size_t>(type) % kKinds.size()];
}

double trigger_expiry_secs(TriggerType type) {
  switch (type) {
    case TriggerType::kConsolidationReady: return 3 * kDay;
    case TriggerType::kConflictEscalation: return 14 * kDay;
    default: return 7 * kDay;
  }
}

std::string build_cooldown_key(const Trigger& trigger) {
  const std::string& type = trigger.trigger_type;
  if (!trigger.source_rids.empty()) {
    std::vector<std::string> rids = trigger.source_rids;
    std::sort(rids.begin(), rids.end());
    std::string key = str_cat(type, ":");
    for (size_t i = 0; i < rids.size(); ++i) {
      if (i > 0) key += ',';
      key += rids[i];
    }
    return key;
  }
  if (type == kGossipType) {
    if (const std::string* name = context_text(trigger.context, "category_name")) {
      return str_cat(kGossipKeyPrefix, *name);
    }
  } else if (type == kEntityAnomalyType || type == kRelationshipInsightType) {
    const std::string* entity = context_text(trigger.context, "entity");
    const std::string* rel_type = context_text(trigger.context, "rel_type");
    if (entity != nullptr) {
      nlohmann::json subject = nlohmann::json::array({*entity});
      if (type == kEntityAnomalyType && rel_type != nullptr) subject.push_back(*rel_type);
      return str_cat(type, ":", compact_json(subject));
    }
  }
  return type;
}

namespace {

// One trigger ready to be stored: everything serialised and sealed before
// the writer is taken, so a failure there writes nothing.
struct PreparedTrigger {
  const Trigger* trigger = nullptr;
  std::string key;
  double expires_at = 0;
  std::string trigger_id;
  std::string rids_text;
  std::string stored_reason;
  std::string stored_context;
  nlohmann::json payload;
};

PreparedTrigger prepare_trigger(VexlorDB& db, const Trigger& trigger, double now) {
  const TriggerType kind = trigger_type_from_str(trigger.trigger_type);
  PreparedTrigger p;
  p.trigger = &trigger;
  p.key = build_cooldown_key(trigger);
  p.expires_at = now + trigger_expiry_secs(kind);
  const nlohmann::json context =
      trigger.context.is_null() ? nlohmann::json::object() : trigger.context;
  const EncryptionProvider* enc = db.encryption();
  p.rids_text = payload_text(trigger.source_rids);
  p.stored_context = encrypt_text(enc, payload_text(context));
  p.stored_reason = encrypt_text(enc, trigger.reason);
  p.trigger_id = new_id();
  p.payload = {
      {"context", context},
      {"cooldown_key", p.key},
      {"expires_at", p.expires_at},
      {"reason", trigger.reason},
      {"source_rids", trigger.source_rids},
      {"suggested_action", trigger.suggested_action},
      {"trigger_id", p.trigger_id},
      {"trigger_type", trigger.trigger_type},
      {"urgency", trigger.urgency},
  };
  // The reason and the context quote memory texts.
  seal_payload(enc, p.payload, {"context", "reason"});
  // Rendered now, so the stage below cannot fail on it under the writer.
  payload_text(p.payload);
  return p;
}

// Stores `p` inside the caller's write transaction on `conn` unless a row
// of its cooldown key is pending or delivered, however old (also one stored
// earlier in the same transaction); true when stored.
bool stage_trigger(VexlorDB& db, Connection& conn, const PreparedTrigger& p, double now,
                   int64_t generation) {
  {
    // A pair's potential conflict is raised once, whatever became of it:
    // the same two texts tell the host nothing new the next time.
    Statement probe = conn.prepare(
        p.trigger->trigger_type == "potential_conflict"
            ? "SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1"
            : "SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND status IN "
              "('pending', 'delivered')");
    probe.bind(1, p.key);
    probe.step();
    if (probe.checked_int64(0) != 0) return false;  // one is waiting; nothing written
  }
  const Trigger& trigger = *p.trigger;
  const auto hlc = db.tick_hlc().to_bytes();
  conn.execute(
      "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
      "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
      "origin_actor) VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      p.trigger_id, trigger.trigger_type, trigger.urgency, p.stored_reason,
      trigger.suggested_action, p.rids_text, p.stored_context, now, p.expires_at, p.key,
      std::span<const uint8_t>(hlc), db.actor_id());
  {
    Statement rid_row = conn.prepare(
        "INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid) VALUES (?1, ?2)");
    for (const std::string& rid : trigger.source_rids) {
      rid_row.bind_all(p.trigger_id, rid);
      rid_row.run();
      rid_row.reset();
    }
  }
  db.log_op_in_tx(conn, "trigger_fire", p.trigger_id, p.payload, std::nullopt, std::nullopt,
                  generation);
  return true;
}

}  // namespace

std::optional<std::string> persist_trigger(VexlorDB& db, const Trigger& trigger, double now) {
  const PreparedTrigger p = prepare_trigger(db, trigger, now);
  const int64_t generation = db.applied_generation();
  WriteScope scope = db.begin_write();
  if (!stage_trigger(db, scope.conn(), p, now, generation)) return std::nullopt;
  scope.commit();
  return p.trigger_id;
}

std::vector<Trigger> filter_and_persist_triggers(VexlorDB& db, std::vector<Trigger> triggers,
                                                 double now) {
  std::vector<PreparedTrigger> prepared;
  prepared.reserve(triggers.size());
  for (const Trigger& t : triggers) prepared.push_back(prepare_trigger(db, t, now));
  std::vector<bool> kept(triggers.size(), false);
  if (!prepared.empty()) {
    const int64_t generation = db.applied_generation();
    WriteScope scope = db.begin_write();
    for (size_t i = 0; i < prepared.size(); ++i) {
      kept[i] = stage_trigger(db, scope.conn(), prepared[i], now, generation);
    }
    scope.commit();
  }
  std::vector<Trigger> stored;
  for (size_t i = 0; i < triggers.size(); ++i) {
    if (kept[i]) stored.push_back(std::move(triggers[i]));
  }
  return stored;
}

uint64_t expire_triggers(VexlorDB& db, double now) {
  return static_cast<uint64_t>(db.write([&](Connection& conn) {
    return conn.execute(
        "UPDATE trigger_log SET status = 'expired' WHERE status = 'pending' AND expires_at IS "
        "NOT NULL AND expires_at < ?1",
        now);
  }));
}

std::vector<PersistedTrigger> get_pending_triggers(VexlorDB& db, uint64_t limit) {
  return read_triggers(db, "WHERE status = 'pending' ORDER BY urgency DESC LIMIT ?1", limit,
                       [&](Statement& st, int64_t rows) { st.bind(1, rows); });
}

std::vector<PersistedTrigger> get_trigger_history(VexlorDB& db,
                                                  const std::optional<std::string>& trigger_type,
                                                  uint64_t limit) {
  if (trigger_type) {
    return read_triggers(db, "WHERE trigger_type = ?1 ORDER BY created_at DESC LIMIT ?2", limit,
                         [&](Statement& st, int64_t rows) { st.bind_all(*trigger_type, rows); });
  }
  return read_triggers(db, "ORDER BY created_at DESC LIMIT ?1", limit,
                       [&](Statement& st, int64_t rows) { st.bind(1, rows); });
}

}  // namespace vexlordb::cognition
