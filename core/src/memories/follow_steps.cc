// How this engine follows the write path's entries that another engine
// committed to the same file (engine/log_follower.h): the memory each entry
// names is refreshed from its row.

#include "engine/subsystems.h"

namespace vexlordb::memories {

namespace {

void refresh_target(VexlorDB&, Connection&, const FollowedEntry& entry, FollowBatch& batch) {
  if (entry.target_rid) batch.refresh_memory(*entry.target_rid);
}

// A record (a queued one as well), a correction, a forget and a move between
// the storage tiers change what the index and the caches hold of a memory.
const subsystems::RegisterFollowStep kRecord({"record", &refresh_target});
const subsystems::RegisterFollowStep kCorrect({"correct", &refresh_target});
const subsystems::RegisterFollowStep kForget({"forget", &refresh_target});
const subsystems::RegisterFollowStep kArchive({"archive", &refresh_target});
const subsystems::RegisterFollowStep kHydrate({"hydrate", &refresh_target});

}  // namespace

}  // namespace vexlordb::memories
