#include "recall/recall_state.h"

#include "engine/engine.h"
#include "engine/subsystems.h"

namespace vexlordb::recall {

namespace {

void create_state(VexlorDB& db) {
  db.recall_state() =
      SubsystemState<RecallState>(new RecallState(), [](RecallState* s) { delete s; });
}

bool bookkeeping_pending(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->bookkeeping.pending();
}

bool bookkeeping_due(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->bookkeeping.due();
}

const subsystems::RegisterAttachStep kCreateState(
    {.order = 5, .name = "recall state", .attach = &create_state});

const subsystems::RegisterDeferredWriter kBookkeeping({.name = "recall bookkeeping",
                                                       .pending = &bookkeeping_pending,
                                                       .due = &bookkeeping_due,
                                                       .flush = &commit_queued_bookkeeping});

}  // namespace

RecallState& recall_state(VexlorDB& db) { return *db.recall_state(); }

}  // namespace vexlordb::recall
