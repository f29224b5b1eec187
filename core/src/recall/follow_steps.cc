// How this engine follows the entries of another engine on the same file
// (engine/log_follower.h) that recall keeps state for: a reinforced
// memory's scoring row is read again, and a corrected memory's text size
// kept by the full-text links is dropped (that engine's statements fired
// none of this engine's triggers).

#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/subsystems.h"
#include "recall/recall_state.h"

namespace vexlordb::recall {

namespace {

void refresh_scores(VexlorDB&, Connection&, const FollowedEntry& entry, FollowBatch& batch) {
  if (entry.target_rid) batch.refresh_memory_scores(*entry.target_rid);
}

void text_changed(VexlorDB& db, Connection& conn, const FollowedEntry& entry, FollowBatch&) {
  if (!entry.target_rid) return;
  CachedStatement st = cached_statement(conn, "SELECT rowid FROM memories WHERE rid = ?1");
  st->bind(1, *entry.target_rid);
  if (st->step()) db.recall_state()->fulltext_rows.text_changed(st->column_int64(0));
}

const subsystems::RegisterFollowStep kReinforce({"reinforce", &refresh_scores});
const subsystems::RegisterFollowStep kCorrect({"correct", &text_changed});

}  // namespace

}  // namespace vexlordb::recall
