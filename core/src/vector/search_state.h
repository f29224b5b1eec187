// SearchState: the immutable pairing of vector index, embedder and embedder
// identity that every vector operation reads, and SearchStateSlot, the
// engine's atomically swappable pointer to the current one.
//
// Readers load a snapshot without locking and use it for their whole
// operation, even if a newer state is published meanwhile. A published state
// is never modified. The only way to publish is derive(): under the
// derivation mutex, a copy of the current state is changed and swapped in,
// refusing a lower generation (an equal one is accepted). So no change is
// ever lost to a concurrent one made from an older state.

#ifndef VEXLORDB_VECTOR_SEARCH_STATE_H_
#define VEXLORDB_VECTOR_SEARCH_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/lock_rank.h"
#include "vector/delta_index.h"
#include "vector/embedding_provenance.h"

namespace vexlordb {

class Embedder;

struct SearchState {
  EmbeddingProvenance provenance = EmbeddingProvenance::unidentified(0);
  std::optional<std::string> embedder_fingerprint;
  std::optional<std::string> embedder_name;
  // Shared by every state derived from this one.
  std::shared_ptr<DeltaIndex> delta;
  // The attached embedder; null until one is attached.
  std::shared_ptr<Embedder> embedder;
  uint64_t generation = 0;
};

class SearchStateSlot {
 public:
  // Stores the first state directly, without the generation check.
  explicit SearchStateSlot(SearchState first);

  SearchStateSlot(const SearchStateSlot&) = delete;
  SearchStateSlot& operator=(const SearchStateSlot&) = delete;

  // The current state; never null, never blocks on a lock.
  std::shared_ptr<const SearchState> load() const;

  // Generation of the current state.
  uint64_t search_generation() const;

  // Derives a state from the current one and publishes it: under the
  // derivation mutex, copies the current state, lets `change` edit the copy
  // (the delta index stays shared; the generation is whatever `change`
  // leaves), then publishes it. Two derivations never interleave. `change`
  // may throw to abandon the derivation; nothing is published then. A
  // generation lower than the current one throws StaleGeneration(current,
  // attempted) and publishes nothing.
  template <typename Change>
  void derive(Change&& change) {
    std::lock_guard lock(derive_mu_);
    SearchState next = *load();
    std::forward<Change>(change)(next);
    publish(std::move(next));
  }

 private:
  // Called under derive_mu_ only.
  void publish(SearchState next);

  std::atomic<std::shared_ptr<const SearchState>> current_;
  RankedMutex derive_mu_{LockRank::kSearchDerivation};
};

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_SEARCH_STATE_H_
