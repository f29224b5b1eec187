// The trigger detectors: each reads the store and returns the triggers it
// raises (cognition/trigger_log.h), storing none of them. The think cycle
// persists what they find through the trigger log; check_all_triggers runs
// them on demand.
//
// Detector        type                 fires when
// decay review    decay_review         an active memory with importance >= the
//                                      threshold has decayed (importance halved
//                                      every half_life since its last access)
//                                      strictly below the decay threshold
// consolidation   consolidation_ready  at least the minimum of active memories,
//                                      and of active episodic ones
// conflict        conflict_escalation  more than 5 open conflicts, or an open
//   escalation                         critical one detected over 3 days ago
// temporal drift  temporal_drift       an active semantic memory is older than
//                                      90 days and unread for 30 (at most 10)
// redundancy      redundancy,          see cognition/trigger_redundancy.h
//                 potential_conflict
// relationship    relationship_insight an entity is the source of >= 5 live
//   insight                            edges (the 10 largest)
// valence trend   valence_trend        the mean valence of the last 7 days and
//                                      of the 30 before (>= 3 memories each)
//                                      differ by more than 0.3
// entity anomaly  entity_anomaly       an entity holds >= 3 distinct values of
//                                      a one-valued personal relation or a
//                                      preference (the 10 largest such groups)
//
// Every detector reads the wall clock itself. Reads run on a reader
// connection (the writer is never held by a read-only detector), and
// stored texts are opened after it is released. Numbers in reason texts
// with a fixed count of decimals are rounded to nearest, ties to even.

#ifndef VEXLORDB_COGNITION_TRIGGER_DETECTORS_H_
#define VEXLORDB_COGNITION_TRIGGER_DETECTORS_H_

#include <cstdint>
#include <vector>

#include "cognition/trigger_log.h"

namespace vexlordb {

class VexlorDB;

namespace cognition {

// The defaults the host-facing functions supply.
inline constexpr double kDefaultImportanceThreshold = 0.5;
inline constexpr double kDefaultDecayThreshold = 0.1;
inline constexpr uint64_t kDefaultCheckMaxTriggers = 5;
inline constexpr int64_t kDefaultMinActiveMemories = 10;

// Sorts by urgency, largest first, stably, over the total order of doubles
// (a NaN of positive sign above +inf, one of negative sign below -inf).
void sort_by_urgency(std::vector<Trigger>& triggers);

// Decay review: at most `max_triggers`, most urgent first (equal urgencies
// in row order). Only the reported memories' texts are opened. Throws
// Database, Encryption.
std::vector<Trigger> check_decay_triggers(VexlorDB& db, uint64_t max_triggers,
                                          double importance_threshold, double decay_threshold);

// Consolidation readiness: zero or one trigger. Throws Database.
std::vector<Trigger> check_consolidation_triggers(VexlorDB& db, int64_t min_active_memories);

// Zero or one trigger. Throws Database.
std::vector<Trigger> check_conflict_escalation(VexlorDB& db);

// Up to 10 triggers in row order. Throws Database, Encryption.
std::vector<Trigger> check_temporal_drift(VexlorDB& db);

// Up to 10 triggers, largest degree first. Throws Database.
std::vector<Trigger> check_relationship_insight(VexlorDB& db);

// Zero or one trigger. Never throws: a failed read counts as no data.
std::vector<Trigger> check_valence_trend(VexlorDB& db);

// Up to 10 triggers, largest count first. Throws Database.
std::vector<Trigger> check_entity_anomaly(VexlorDB& db);

// Runs, in this order, decay review (with the given limit and thresholds),
// consolidation readiness (minimum 10), conflict escalation, temporal
// drift, redundancy, relationship insight, valence trend and entity
// anomaly; sorts the merged list with sort_by_urgency and keeps the first
// `max_triggers`. Persists nothing and applies no cooldown (the redundancy
// detector still files the conflicts it finds). The first detector that
// fails ends the call with its error.
std::vector<Trigger> check_all_triggers(VexlorDB& db, uint64_t max_triggers,
                                        double importance_threshold, double decay_threshold);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_TRIGGER_DETECTORS_H_
