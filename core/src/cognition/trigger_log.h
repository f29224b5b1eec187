// Triggers: proposals the engine raises for the agent on its own (a memory
// worth reviewing before it fades, episodes ready to consolidate, conflicts
// piling up), and the trigger log that keeps them.
//
// A detector builds Trigger values in memory and persists nothing. The log
// (table trigger_log, one row per stored trigger, and trigger_source_rids,
// one row per distinct source rid) stores a trigger unless an equal one is
// still waiting for the agent, expires overdue ones, and moves them through
// their delivery states:
//
//   (none) -> pending -> delivered -> acknowledged -> acted
//   pending | delivered | acknowledged -> dismissed
//   pending -> expired (overdue, or pruned above a cap)
//
// "acted", "dismissed" and "expired" are final. Two triggers are equal when
// their cooldown keys are (build_cooldown_key: for a pair of memories, the
// type and the two rids). While a row of a key is pending or delivered, of
// any age, no trigger of that key is stored: a pair raises one trigger of a
// type at a time, however many cycles see it; acknowledging, acting on,
// dismissing or expiring the row frees the key. No operation deletes a row.
//
// Invariants:
//  - A stored row and its operation-log entry ("trigger_fire", or one of the
//    delivery entries) commit in one write transaction, and the cooldown
//    probe runs inside that transaction, so two writers cannot both store a
//    trigger under one key.
//  - On an encrypted database `reason` and `context` (which quote memory
//    texts) are sealed at rest (base64 of the data key's byte form, as
//    memory texts are), in the row and in the "trigger_fire" payload
//    (engine/oplog_payload.h); readers hand them back opened. Trigger ids,
//    types, rids, actions and cooldown keys stay clear.
//  - Expiry and pruning write no operation-log entry: they stay local.
//
// Locking: every function takes the connection it needs itself and must not
// be called while the caller holds one (the writer mutex is not
// re-entrant). Reads run on a reader connection.

#ifndef VEXLORDB_COGNITION_TRIGGER_LOG_H_
#define VEXLORDB_COGNITION_TRIGGER_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexlordb {

class VexlorDB;

namespace cognition {

// The nine kinds with an expiry of their own. A trigger carries its kind as
// text; any other text (the gossip, pattern, session and weights triggers
// among them) counts as kDecayReview.
enum class TriggerType : uint8_t {
  kDecayReview = 0,
  kConsolidationReady = 1,
  kConflictEscalation = 2,
  kTemporalDrift = 3,
  kRedundancy = 4,
  kRelationshipInsight = 5,
  kValenceTrend = 6,
  kEntityAnomaly = 7,
  kPatternDiscovered = 8,
};

// The kind whose snake_case name is exactly `text` (case-sensitive, no
// trimming); kDecayReview for every other text.
TriggerType trigger_type_from_str(std::string_view text);
const char* trigger_type_name(TriggerType type);
// Seconds from storing to expiry.
double trigger_expiry_secs(TriggerType type);

// Statuses of a stored trigger.
inline constexpr const char* kTriggerPending = "pending";
inline constexpr const char* kTriggerDelivered = "delivered";
inline constexpr const char* kTriggerAcknowledged = "acknowledged";
inline constexpr const char* kTriggerActed = "acted";
inline constexpr const char* kTriggerDismissed = "dismissed";
inline constexpr const char* kTriggerExpired = "expired";

// One trigger as a detector raises it.
struct Trigger {
  std::string trigger_type;
  std::string reason;  // one sentence for the user
  double urgency = 0;  // larger is more urgent; no range enforced
  std::vector<std::string> source_rids;
  std::string suggested_action;  // snake_case action name
  nlohmann::json context = nlohmann::json::object();

  bool operator==(const Trigger&) const = default;
};

// One row of the trigger log as read back, reason and context opened.
struct PersistedTrigger {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0;
  std::string status;
  std::string reason;
  std::string suggested_action;
  std::vector<std::string> source_rids;
  nlohmann::json context = nlohmann::json::object();
  double created_at = 0;
  std::optional<double> delivered_at;
  std::optional<double> acknowledged_at;
  std::optional<double> acted_at;  // also the time of a dismissal
  std::optional<double> expires_at;
};

// The key under which a waiting trigger suppresses an equal one:
//  - with source rids: the type, ":", and the rids sorted bytewise
//    (duplicates kept) joined with "," (redundancy:r1,r2);
//  - "gossip_expand_category": "gossip_" and the category_name of its
//    context, the key the gossip detector probes;
//  - "entity_anomaly" and "relationship_insight" without rids: the type,
//    ":", and the compact JSON array of the context's entity (and, for an
//    anomaly, its rel_type), so each entity cools down on its own;
//  - otherwise the type alone.
// No failure.
std::string build_cooldown_key(const Trigger& trigger);

// Stores `trigger` as pending at time `now` (seconds since the epoch) with
// its source-rid rows and a "trigger_fire" entry, unless a pending or
// delivered row has the same cooldown key. Returns the new trigger id, or
// nothing when suppressed (nothing is written then). Throws Database, Serialization, Encryption;
// nothing is written on failure.
std::optional<std::string> persist_trigger(VexlorDB& db, const Trigger& trigger, double now);

// persist_trigger for each trigger in order with the same `now`, all in
// one write transaction (a candidate whose key an earlier one of the list
// took is suppressed); returns the stored ones, in input order. The first
// failure is thrown and nothing of the list is stored.
std::vector<Trigger> filter_and_persist_triggers(VexlorDB& db, std::vector<Trigger> triggers,
                                                 double now);

// Sets every pending trigger whose expires_at is before `now` to expired;
// returns how many. A row expiring exactly at `now`, or without an expiry,
// stays pending. Throws Database.
uint64_t expire_triggers(VexlorDB& db, double now);

// Pending triggers, most urgent first (equal urgencies in the database's
// order), at most `limit`. Overdue rows are listed until an expiry pass.
// A damaged trigger (its sealed reason or context does not open) is left
// out, with an error log naming it. Throws Database (a wrongly typed column
// fails the whole read).
std::vector<PersistedTrigger> get_pending_triggers(VexlorDB& db, uint64_t limit);

// Triggers of every status, newest first, only those whose type equals
// `trigger_type` exactly when it is given, at most `limit`; a damaged one is
// left out as get_pending_triggers leaves it out. Throws Database.
std::vector<PersistedTrigger> get_trigger_history(VexlorDB& db,
                                                  const std::optional<std::string>& trigger_type,
                                                  uint64_t limit);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_TRIGGER_LOG_H_
