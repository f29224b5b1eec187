// The think cycle: one cognition pass over the whole store, run when the
// host asks for it (the engine keeps no timer). In order:
//
//   0. the entity extraction of the memories still waiting for it
//      (claims::catch_up_extraction: at most 256, the oldest first; best
//      effort), so that the steps below see what was recorded before the
//      call;
//   1. expire overdue triggers;
//   2. the eight trigger detectors (trigger_detectors.h);
//   3. when enabled, the conflict step: the attribute-claim pass (only when
//      asked for, and never on an encrypted database, where it would store
//      phrases of memory text in clear columns), then the memory and the
//      claim conflict scans;
//   4. the gossip detector;
//   5. when enabled and the store holds enough active memories,
//      consolidation;
//   6. when enabled, pattern mining;
//   7. one learning run over the ranking weights (a failure is logged and
//      the cycle goes on);
//   8. the cycle's own triggers: weights updated, new patterns, and a
//      returning session;
//   9. every candidate stored in the trigger log, unless one of its key is
//      still pending or delivered;
//  10. when enabled, the personality profile refreshed (a failure leaves
//      personality_updated false);
//  11. `last_think_at` and the "think" entry.
//
// Atomicity. No transaction spans the cycle: each step commits its own work
// and a later failure undoes nothing of it, but no step is left half done.
// The cycle's own writes are one transaction per step: all candidates are
// stored in one transaction (a failure stores none of them), and
// `last_think_at` with the "think" entry in another, written only once
// every step it reports has finished. The neighbours' steps keep their own
// units (expiry is one statement, consolidation one transaction per
// cluster, mining one per new pattern, personality one for the four
// traits). A detector failure returns its error before anything of the
// candidates is stored.
//
// Locking: the cycle holds no lock across steps and takes no connection
// while calling a step that takes one; reads run on reader connections.
// Background workers may commit between any two steps.

#ifndef VEXLORDB_COGNITION_THINK_H_
#define VEXLORDB_COGNITION_THINK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cognition/trigger_log.h"

namespace vexlordb {

class VexlorDB;

namespace recall {
struct LearningReport;
}

namespace cognition {

struct Pattern;

struct ThinkConfig {
  double importance_threshold = 0.5;  // decay review
  double decay_threshold = 0.1;       // decay review
  // The decay review's limit and the length cap of the returned list.
  uint64_t max_triggers = 10;
  double consolidation_sim_threshold = 0.6;
  double consolidation_time_window_days = 7.0;
  uint64_t min_cluster_size = 2;
  // Consolidations made per cycle at most, and the limit of each conflict
  // scan.
  uint64_t consolidation_limit = 5;
  // The consolidation-readiness detector's minimum; consolidation runs only
  // when at least this many memories are active.
  int64_t min_active_memories = 10;
  bool run_consolidation = true;
  bool run_conflict_scan = true;
  bool run_pattern_mining = false;
  bool consolidation_use_entities = true;
  bool run_personality = true;
  bool extract_attribute_claims = false;
};

struct ThinkResult {
  std::vector<Trigger> triggers;  // stored this cycle, most urgent first
  uint64_t consolidation_count = 0;
  uint64_t conflicts_found = 0;  // both scans together
  uint64_t patterns_new = 0;
  uint64_t patterns_updated = 0;
  uint64_t expired_triggers = 0;
  bool personality_updated = false;
  uint64_t duration_ms = 0;  // monotonic, truncated
};

// The memories consolidation clusters per cycle: the pool the Python
// consolidation functions read by default. The cycle's consolidation_limit
// bounds how many clusters it consolidates, not how many memories it looks
// at, so that a small limit still finds the related memories of a pool.
inline constexpr uint64_t kThinkConsolidationPool = 100;

// Runs one cycle at the wall-clock time it starts. Throws the error of the
// first step that fails, except the attribute-claim pass, learning and
// personality (see above).
ThinkResult think(VexlorDB& db, const ThinkConfig& config);

// The cycle's trigger for a session that ended long enough before `now`
// (seconds since the epoch): none when no session has ended, when its row
// cannot be read, or when it ended 4 hours before now or later. The summary
// is opened like every sealed field. Throws Database only when the query
// cannot be prepared.
std::optional<Trigger> session_awareness_trigger(VexlorDB& db, double now);

// The "weights_updated" trigger of a learning run that swapped or rolled
// back the weights; none for any other outcome.
std::optional<Trigger> weights_trigger(const recall::LearningReport& report);

// One trigger per pattern, in order: "entity_bridge" patterns give
// entity_bridge_discovered, "cross_domain" ones surprise_connection (with
// their domains), every other type pattern_discovered. `active_sessions`
// (the ids of the sessions open now) goes into each context when not
// empty.
std::vector<Trigger> pattern_triggers(const std::vector<Pattern>& patterns,
                                      const std::vector<std::string>& active_sessions);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_THINK_H_
