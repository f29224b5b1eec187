#include "recall/recall_state.h"

#include "engine/engine.h"
#include "engine/subsystems.h"

namespace vexlordb {

std::shared_ptr<SlotLinks> RecallState::slot_links(const std::shared_ptr<const HnswIndex>& cold) {
  std::lock_guard lock(links_mu_);
  if (!links_ || !links_->is_for(cold)) {
    links_ = std::make_shared<SlotLinks>(cold, cold ? cold->slot_count() : 0);
  }
  return links_;
}

namespace recall {

namespace {

void create_state(VexlorDB& db) {
  db.recall_state() =
      SubsystemState<RecallState>(new RecallState(), [](RecallState* s) { delete s; });
}

bool bookkeeping_pending(VexlorDB& db) {
  const SubsystemState<RecallState>& state = db.recall_state();
  return state && state->bookkeeping.pending();
}

const subsystems::RegisterAttachStep kCreateState(
    {.order = 5, .name = "recall state", .attach = &create_state});

const subsystems::RegisterDeferredWriter kBookkeeping({.name = "recall bookkeeping",
                                                       .pending = &bookkeeping_pending,
                                                       .flush = &commit_queued_bookkeeping});

}  // namespace

RecallState& recall_state(VexlorDB& db) { return *db.recall_state(); }

}  // namespace recall
}  // namespace vexlordb
