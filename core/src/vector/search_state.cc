#include "vector/search_state.h"

#include "base/error.h"

namespace vexlordb {

SearchStateSlot::SearchStateSlot(SearchState first)
    : current_(std::make_shared<const SearchState>(std::move(first))) {}

std::shared_ptr<const SearchState> SearchStateSlot::load() const {
  return current_.load(std::memory_order_acquire);
}

uint64_t SearchStateSlot::search_generation() const { return load()->generation; }

void SearchStateSlot::try_publish(SearchState next) {
  std::shared_ptr<const SearchState> wanted = std::make_shared<const SearchState>(std::move(next));
  std::shared_ptr<const SearchState> seen = current_.load(std::memory_order_acquire);
  for (;;) {
    if (wanted->generation < seen->generation) {
      throw VexlorDbError::StaleGeneration(seen->generation, wanted->generation);
    }
    // On failure `seen` is reloaded with the state that won.
    if (current_.compare_exchange_weak(seen, wanted, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return;
    }
  }
}

}  // namespace vexlordb
