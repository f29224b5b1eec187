// The maintenance cycle: the engine's housekeeping pass, run when the host
// asks for it (the engine keeps no timer). Its steps, in this order, each
// when enabled:
//
//   think        a think cycle with the default options (think.h)
//   entities     the memory-entity backfill of what changed since its last
//                pass (claims/memory_links.h), at most
//                `max_backfill_memories` memories past its frontier a cycle
//                (1,000 by default), so the first cycle on a large store
//                backfills a slice and the next cycles resume where it
//                stopped; `entities_linked` counts the pairs it matched.
//                Meanwhile the conflict checks see, for a memory above the
//                frontier, the links its extraction made and not yet those
//                only the backfill adds
//   auto_relate  co-occurrence relations counted from what changed since
//                their last pass (claims/cooccurrence.h), reading at most
//                `max_cooccurrence_links` links past the counted ones a
//                cycle when that is not 0 (0 by default: all of them, the
//                first cycle counting every link at once); until the
//                counts reach the newest link the claims stay as they
//                were. `relations_upserted` counts the claims it wrote
// (Both keep the graph index in step with what they write: no rebuild.)
//   conflicts    the conflict burn-down
//   triggers     pruning of the pending-trigger backlog
//   importance   the recalibration of unused importance
//   split        splitting of oversized episodes
//   repair       repair of tool-call artifacts
//
// The cycle never stops at a failing step: the step's field stays empty and
// its error line ("<step>: <error text>") joins the report's errors, and
// the later steps run. Each step commits its own work. The report is stored
// as JSON under the meta key `last_maintenance_cycle` (a failure to store
// it is ignored) and returned; the session digest shows the stored one.
//
// Locking: no lock is held across steps; each step takes what it needs.

#ifndef VEXLORDB_COGNITION_MAINTENANCE_H_
#define VEXLORDB_COGNITION_MAINTENANCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cognition/trigger_delivery.h"
#include "conflicts/auto_resolution.h"
#include "memories/artifact_repair.h"
#include "memories/split_pass.h"
#include "recall/importance_recalibration.h"

namespace vexlordb {

class VexlorDB;

namespace cognition {

struct MaintenanceCycleConfig {
  uint64_t max_pending_triggers = 64;
  uint64_t max_auto_relate_edges = 500;
  uint64_t max_backfill_memories = 1000;
  uint64_t max_cooccurrence_links = 0;
  uint64_t split_min_chars = 1500;
  bool run_think = true;
  bool burn_down_conflicts = true;
  bool prune_triggers = true;
  bool recalibrate_importance = true;
  bool backfill_entities = true;
  bool auto_relate = true;
  bool split_oversized = false;
  bool repair_artifacts = false;
};

// A field is empty when its step was disabled or failed.
struct MaintenanceCycleReport {
  double ran_at = 0;  // seconds since the epoch
  std::optional<uint64_t> think_consolidations;
  std::optional<uint64_t> think_conflicts_found;
  std::optional<uint64_t> think_triggers_expired;
  std::optional<uint64_t> entities_linked;
  std::optional<uint64_t> relations_upserted;
  std::optional<conflicts::ConflictBurndownReport> conflicts;
  std::optional<TriggerPruneReport> triggers;
  std::optional<recall::ImportanceRecalibrationReport> importance;
  std::optional<memories::SplitReport> split;
  std::optional<memories::RepairReport> repair;
  std::vector<std::string> errors;  // one line per failed step, in step order

  // Compact JSON with the twelve keys in field order, an empty field as
  // null. Throws Serialization when a text cannot be written.
  std::string to_json() const;
};

// Runs one cycle; never throws a step's error (see above).
MaintenanceCycleReport run_maintenance_cycle(VexlorDB& db, const MaintenanceCycleConfig& config);

// The stored report text, or none before the first stored cycle. Throws
// Database when the value cannot be read as text.
std::optional<std::string> last_maintenance_cycle(VexlorDB& db);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_MAINTENANCE_H_
