/*
 * Swaps whole search states through one atomic shared pointer. The release store in publish()
 * pairs with the acquire loads, so a reader that gets a new pointer also sees the state behind it
 * fully built.
 */
#include "vector/search_state.h"

#include "base/error.h"

namespace vexlordb {

SearchStateSlot::SearchStateSlot(SearchState first)
    : current_(std::make_shared<const SearchState>(std::move(first))) {}

std::shared_ptr<const SearchState> SearchStateSlot::load() const {
  return current_.load(std::memory_order_acquire);
}

// Loads the pointer afresh, so the result can be newer than a snapshot the caller already holds.
uint64_t SearchStateSlot::search_generation() const { return load()->generation; }

void SearchStateSlot::publish(SearchState next) {
  const std::shared_ptr<const SearchState> seen = current_.load(std::memory_order_acquire);
  if (next.generation < seen->generation) {
    throw VexlorDbError::StaleGeneration(seen->generation, next.generation);
  }
  // Derivations are serialised, so nothing else publishes in between.
  current_.store(std::make_shared<const SearchState>(std::move(next)),
                 std::memory_order_release);
}

}  // namespace vexlordb
