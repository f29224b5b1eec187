// How this engine follows the entries of another engine on the same file
// (engine/log_follower.h) that recall keeps state for: a reinforced
// memory's scoring row is read again, and the text size kept by the
// full-text links of a corrected memory, or of a summary a forget changed,
// is dropped (that engine's statements fired none of this engine's
// triggers).

#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/subsystems.h"
#include "memories/summary_serving.h"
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

// A forget may have changed the texts of the summaries made from it.
void summary_texts_changed(VexlorDB& db, Connection& conn, const FollowedEntry& entry,
                           FollowBatch&) {
  if (!entry.target_rid) return;
  CachedStatement st = cached_statement(conn, "SELECT rowid FROM memories WHERE rid = ?1");
  for (const std::string& rid : memories::summaries_from(conn, *entry.target_rid)) {
    st->reset();
    st->bind(1, rid);
    if (st->step()) db.recall_state()->fulltext_rows.text_changed(st->column_int64(0));
  }
}

const subsystems::RegisterFollowStep kReinforce({"reinforce", &refresh_scores});
const subsystems::RegisterFollowStep kCorrect({"correct", &text_changed});
const subsystems::RegisterFollowStep kForget({"forget", &summary_texts_changed});

}  // namespace

}  // namespace vexlordb::recall
