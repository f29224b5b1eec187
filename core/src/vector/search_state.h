// SearchState: the immutable pairing of vector index, embedder and embedder
// identity that every vector operation reads, and SearchStateSlot, the
// engine's atomically swappable pointer to the current one.
//
// Readers load a snapshot without locking and use it for their whole
// operation, even if a newer state is published meanwhile. A published state
// is never modified; a change builds a new state and publishes it with a
// compare-and-swap that refuses a lower generation (an equal one is
// accepted).

#ifndef VEXLORDB_VECTOR_SEARCH_STATE_H_
#define VEXLORDB_VECTOR_SEARCH_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

  // Publishes `next` unless its generation is lower than the current one's,
  // in which case it throws StaleGeneration(current, attempted) and
  // publishes nothing. Retries the compare-and-swap when another publisher
  // won in between.
  void try_publish(SearchState next);

  // Derives a state from the current one and publishes it: under the
  // derivation mutex, copies the current state, lets `change` edit the copy
  // (the delta index stays shared; the generation is whatever `change`
  // leaves), then publishes it. Two derivations never interleave. `change`
  // may throw to abandon the derivation; nothing is published then.
  template <typename Change>
  void derive(Change&& change) {
    std::lock_guard lock(derive_mu_);
    SearchState next = *load();
    std::forward<Change>(change)(next);
    try_publish(std::move(next));
  }

 private:
  std::atomic<std::shared_ptr<const SearchState>> current_;
  std::mutex derive_mu_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_SEARCH_STATE_H_
