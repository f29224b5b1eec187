#include "recall/recall_state.h"

#include "base/log.h"
#include "engine/engine.h"
#include "engine/subsystems.h"
#include "recall/recall.h"

namespace vexlordb {

std::shared_ptr<SlotLinks> RecallState::slot_links(const HnswIndex& cold) {
  const size_t slots = cold.slot_count();
  std::lock_guard lock(links_mu_);
  if (!links_ || links_->slots() < slots) links_ = std::make_shared<SlotLinks>(slots + slots / 4);
  return links_;
}

namespace recall {

namespace {

void create_state(VexlorDB& db) {
  db.recall_state() =
      SubsystemState<RecallState>(new RecallState(), [](RecallState* s) { delete s; });
  db.recall_state()->superseded.attach(*db.writer());
  db.recall_state()->fulltext_rows.attach(*db.writer());
}

bool bookkeeping_pending(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->bookkeeping.pending();
}

bool bookkeeping_due(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->bookkeeping.due();
}

bool superseded_unsettled(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->superseded.unsettled();
}

// Not a write: reads what the writer's committed (or rolled back) writes
// left of the supersedes rows they touched.
void settle_superseded(VexlorDB& db, Connection& writer, LogFollower*) {
  try {
    db.recall_state()->superseded.settle(writer);
  } catch (const VexlorDbError& e) {
    // The targets stay unsettled: lookups read their rows until a later try.
    LOG_WARN("vexlordb::engine::recall", "settling the superseded index failed",
             {{"error", e.message()}});
  }
}

bool fulltext_rows_unsettled(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->fulltext_rows.pending();
}

// Not a write: the statements that moved memories or changed texts are
// over.
void settle_fulltext_rows(VexlorDB& db, Connection&, LogFollower*) {
  db.recall_state()->fulltext_rows.settle();
}

bool fulltext_rows_due(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->fulltext_rows.prepare_due();
}

// The links and sizes every keyword search needs, read off the callers'
// path once the engine is open.
void prepare_fulltext_rows(VexlorDB& db) noexcept {
  try {
    ConnectionGuard conn = db.reader();
    db.recall_state()->fulltext_rows.prepare(*conn, db.scoring_cache());
  } catch (const std::exception& e) {
    LOG_DEBUG("vexlordb::engine::recall", "reading the full-text rows failed",
              {{"error", e.what()}});
  }
}

bool warm_up_due(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && !state->warmed_up.load(std::memory_order_acquire);
}

// The first recall after an open builds what recalls keep between them (the
// importance block, the links of the vector index's slots, the learned
// weights read, the term counts) and has a reader prepare its statements
// and read its pages: about three times a warm recall's work on a small
// store. A background worker runs one recall as soon as the engine is open
// (a unit query vector and a one-word text, no bookkeeping: nothing is
// written, no impression or demand is left), so the host's first query
// finds all that ready.
void warm_up(VexlorDB& db) noexcept {
  if (db.recall_state()->warmed_up.exchange(true, std::memory_order_acq_rel)) return;
  if (db.embedding_dim() == 0) return;
  try {
    std::vector<float> unit(db.embedding_dim(), 0.0f);
    unit[0] = 1.0f;
    RecallQuery query(std::move(unit), 10);
    query.query_text = "the";
    query.skip_reinforce = true;
    recall(db, query);
  } catch (const std::exception& e) {
    LOG_DEBUG("vexlordb::engine::recall", "the warm-up recall failed", {{"error", e.what()}});
  }
}

// Another engine changed supersedes rows (a link, an unlink, a forget or a
// conflict resolution that forgot or revived a record).
void superseded_changed(VexlorDB& db, Connection&, const FollowedEntry&, FollowBatch&) {
  db.recall_state()->superseded.mark_stale();
}

void add_counters(VexlorDB& db, Stats& stats) noexcept {
  const SubsystemState<RecallState>& state = db.recall_state();
  if (state) stats.recall_bookkeeping_dropped_since_boot = state->bookkeeping.dropped();
}

const subsystems::RegisterAttachStep kCreateState(
    {.order = 5, .name = "recall state", .attach = &create_state});

const subsystems::RegisterDeferredWriter kBookkeeping({.name = "recall bookkeeping",
                                                       .pending = &bookkeeping_pending,
                                                       .due = &bookkeeping_due,
                                                       .flush = &commit_queued_bookkeeping});
const subsystems::RegisterDeferredWriter kSettleSuperseded({.name = "superseded index",
                                                            .pending = &superseded_unsettled,
                                                            .flush = &settle_superseded});

const subsystems::RegisterDeferredWriter kSettleFulltextRows({.name = "full-text rows",
                                                              .pending = &fulltext_rows_unsettled,
                                                              .flush = &settle_fulltext_rows});

const subsystems::RegisterUpkeepStep kPrepareFulltextRows(
    {.name = "full-text rows", .due = &fulltext_rows_due, .run = &prepare_fulltext_rows});

const subsystems::RegisterUpkeepStep kWarmUp(
    {.name = "warm-up recall", .due = &warm_up_due, .run = &warm_up});

const subsystems::RegisterStatsStep kCounters({.name = "recall counters", .fill = &add_counters});

const subsystems::RegisterFollowStep kFollowLink({"link", &superseded_changed});
const subsystems::RegisterFollowStep kFollowUnlink({"unlink", &superseded_changed});
const subsystems::RegisterFollowStep kFollowForget({"forget", &superseded_changed});
const subsystems::RegisterFollowStep kFollowResolve({"conflict_resolve", &superseded_changed});

}  // namespace

RecallState& recall_state(VexlorDB& db) { return *db.recall_state(); }

}  // namespace recall
}  // namespace vexlordb
