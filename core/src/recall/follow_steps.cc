// How this engine follows the reinforcement entries of another engine's
// recalls on the same file (engine/log_follower.h): the reinforced memory's
// scoring row is read again.

#include "engine/subsystems.h"

namespace vexlordb::recall {

namespace {

void refresh_scores(VexlorDB&, Connection&, const FollowedEntry& entry, FollowBatch& batch) {
  if (entry.target_rid) batch.refresh_memory_scores(*entry.target_rid);
}

const subsystems::RegisterFollowStep kReinforce({"reinforce", &refresh_scores});

}  // namespace

}  // namespace vexlordb::recall
