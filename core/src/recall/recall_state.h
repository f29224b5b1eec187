// What the recall subsystem keeps between recalls, owned by the engine
// (VexlorDB::recall_state()): the queue of bookkeeping writes and the
// learned weights last read.

#ifndef VEXLORDB_RECALL_RECALL_STATE_H_
#define VEXLORDB_RECALL_RECALL_STATE_H_

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/recall_types.h"
#include "recall/bookkeeping.h"

namespace vexlordb {

class VexlorDB;

class RecallState {
 public:
  recall::BookkeepingQueue bookkeeping;

  // The live learned weights as last read, with the number of commits on
  // the writer at the time of reading (VexlorDB::writes_committed()). Any
  // commit may have changed them; until one does, they are still current.
  struct CachedWeights {
    LearnedWeights weights;
    uint64_t commits = 0;
  };
  std::optional<CachedWeights> cached_weights() const {
    std::lock_guard lock(weights_mu_);
    return weights_;
  }
  void cache_weights(CachedWeights w) {
    std::lock_guard lock(weights_mu_);
    weights_ = w;
  }

 private:
  mutable std::mutex weights_mu_;  // a leaf: nothing is taken under it
  std::optional<CachedWeights> weights_;
};

namespace recall {

// The engine's recall state (created when the engine opens).
RecallState& recall_state(VexlorDB& db);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RECALL_STATE_H_
