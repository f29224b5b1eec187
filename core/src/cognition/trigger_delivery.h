// The delivery states of stored triggers and the pruning of the pending
// backlog (see cognition/trigger_log.h for the state machine).
//
// Each delivery move is one guarded status update with its timestamp and,
// when a row moved, its operation-log entry, in one write transaction:
//
//   move         from                             to            time column      entry
//   deliver      pending                          delivered     delivered_at     trigger_deliver
//   acknowledge  delivered                        acknowledged  acknowledged_at  trigger_ack
//   act          delivered, acknowledged          acted         acted_at         trigger_act
//   dismiss      pending, delivered, acknowledged dismissed     acted_at         trigger_dismiss
//
// The entry's payload holds "trigger_id" and the move's time under
// "delivered_at", "acknowledged_at", "acted_at" or "dismissed_at" (a
// dismissal stores its time in acted_at; there is no column of its own).
//
// Locking: every function takes the writer itself and must not be called
// while the caller holds a connection.

#ifndef VEXLORDB_COGNITION_TRIGGER_DELIVERY_H_
#define VEXLORDB_COGNITION_TRIGGER_DELIVERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

class VexlorDB;

namespace cognition {

// True when the trigger moved; false when no trigger with that id is in a
// status the move allows (an unknown id included), and nothing is written.
// Throws Database, Serialization.
bool deliver_trigger(VexlorDB& db, std::string_view trigger_id);
bool acknowledge_trigger(VexlorDB& db, std::string_view trigger_id);
bool act_on_trigger(VexlorDB& db, std::string_view trigger_id);
bool dismiss_trigger(VexlorDB& db, std::string_view trigger_id);

// What pruning did (or, in a dry run, would do). Counts are taken before
// any update; pending_after is a fresh count after a real run.
struct TriggerPruneReport {
  bool dry_run = false;
  uint64_t pending_before = 0;
  uint64_t expired_overdue = 0;   // pending triggers whose expires_at had passed
  uint64_t expired_over_cap = 0;  // pending triggers above the cap among the rest
  uint64_t pending_after = 0;

  bool operator==(const TriggerPruneReport&) const = default;
};

// Bounds the pending backlog: expires the overdue pending triggers, then the
// least urgent (oldest first among equals) of the rest above `max_pending`.
// A dry run changes nothing and reports what a real run would do. A real run
// is one write transaction. Throws Database.
TriggerPruneReport prune_triggers(VexlorDB& db, bool dry_run, uint64_t max_pending);

// The report as compact JSON with its five keys in field order.
std::string prune_report_json(const TriggerPruneReport& report);
// The same, or "null" when there is no report.
std::string prune_report_json(const std::optional<TriggerPruneReport>& report);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_TRIGGER_DELIVERY_H_
