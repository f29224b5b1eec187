// Procedural memory: memories of how to do something (a technique, a step
// sequence, a working approach) with a measure of how well it worked.
//
// A procedural memory is an ordinary row of `memories` of type
// "procedural", written through the common write path (memories/record.h)
// and found again through the common recall restricted to that type. Its
// importance is the outcome-weighted strength of the procedure; certainty
// follows importance. Reported outcomes move it: each reinforcement closes
// 30 % of the gap between the importance and the outcome.
//
// Invariants:
//  - A new procedural memory has importance and certainty = the
//    effectiveness clamped to [0, 1] (the write path may calibrate the
//    importance), valence 0, half-life 28 days, source "inference", no
//    emotional state and metadata {"effectiveness": as given,
//    "source_type": "procedural", "task_context": as given}.
//  - Effectiveness and outcome must be finite; anything else is refused
//    with InvalidInput before anything is written.
//  - reinforce_procedural changes importance, certainty and last_access of
//    an active procedural memory and appends its "reinforce_procedural"
//    operation-log entry in one write transaction: both land or neither.
//    half_life and access_count are left alone. The scoring cache follows
//    the commit.
//
// Locking: every function takes the connection it needs itself and must
// not be called while the caller holds one. reinforce_procedural updates
// the scoring cache under its write lock after the commit, still holding
// the writer (connection before scoring cache, engine/engine.h), so two
// reinforcements reach the cache in the order they committed.

#ifndef VEXLORDB_SESSIONS_PROCEDURAL_H_
#define VEXLORDB_SESSIONS_PROCEDURAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace sessions {

inline constexpr double kProceduralHalfLifeSecs = 2419200.0;  // 28 days
// Weight of a reported outcome in a reinforcement (the rest stays with the
// current importance).
inline constexpr double kOutcomeWeight = 0.3;

// One domain of the procedural statistics.
struct ProceduralStat {
  std::string domain;
  int64_t count = 0;
  double avg_importance = 0.0;  // mean importance of the domain's procedures
};

// Records a procedural memory with the caller's vector; returns its rid.
// InvalidInput for a non-finite effectiveness; otherwise the write path's
// refusals and errors, unchanged.
std::string record_procedural(VexlorDB& db, std::string_view text, std::vector<float> embedding,
                              double effectiveness, std::string_view domain,
                              std::string_view task_context, std::string_view ns);

// The procedural memories nearest the query (recall restricted to type
// "procedural", consolidated and superseded memories excluded, hits not
// reinforced; entity expansion exactly when a query text is given).
std::vector<RecallResult> surface_procedural(VexlorDB& db, std::vector<float> query_embedding,
                                             const std::optional<std::string>& query_text,
                                             const std::optional<std::string>& domain,
                                             size_t top_k,
                                             const std::optional<std::string>& ns);

// Folds an outcome into an active procedural memory's importance:
// new = clamp(old * 0.7 + outcome * 0.3, 0, 1). True when such a memory was
// found and updated; false (nothing written) for an unknown rid, another
// type or an inactive memory. InvalidInput for a non-finite outcome.
bool reinforce_procedural(VexlorDB& db, std::string_view rid, double outcome);

// Per domain, the count and mean importance of the active procedural
// memories (of namespace `ns` exactly, when given), largest count first.
std::vector<ProceduralStat> procedural_stats(VexlorDB& db, const std::optional<std::string>& ns);

// The number of rows of skill_outcomes.
int64_t skill_outcome_count(VexlorDB& db);

}  // namespace sessions
}  // namespace vexlordb

#endif  // VEXLORDB_SESSIONS_PROCEDURAL_H_
