// How this engine follows the sessions another engine starts and ends on
// the same file (engine/log_follower.h): the map of active sessions, which
// the write path stamps new memories with, is read again from the table.

#include "engine/engine.h"
#include "engine/subsystems.h"

namespace vexlordb::sessions {

namespace {

void reload_active_sessions(VexlorDB& db, Connection& conn, const FollowedEntry&, FollowBatch&) {
  db.set_active_sessions(VexlorDB::load_active_sessions(conn));
}

const subsystems::RegisterFollowStep kStart({"session_start", &reload_active_sessions});
const subsystems::RegisterFollowStep kEnd({"session_end", &reload_active_sessions});

}  // namespace

}  // namespace vexlordb::sessions
