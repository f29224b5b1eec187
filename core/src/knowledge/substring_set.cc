/*
 * Compiles the patterns into a flat state table, then scans text against it with one lookup per
 * byte. The constructor maps bytes to small classes, builds a trie, completes it breadth-first and
 * scales the state numbers to row offsets. contains_mask relies on that finished table, so it
 * needs no fallback loop or bounds check.
 */
#include "knowledge/substring_set.h"

#include <deque>

#include "base/error.h"

namespace vexlordb::text {

SubstringSet::SubstringSet(std::span<const Pattern> patterns) {
  for (const Pattern& pattern : patterns) {
    if (pattern.text.empty()) {
      throw VexlorDbError::InvalidInput("substring patterns: an empty pattern");
    }
    for (char ch : pattern.text) {
      uint8_t& cls = byte_class_[static_cast<uint8_t>(ch)];
      if (cls == 0) {
        // Class 0 is reserved, so 255 distinct bytes fit; a 256th would wrap to 0 in the cast.
        if (class_count_ > UINT8_MAX)
          throw VexlorDbError::InvalidInput("substring patterns: too many bytes");
        cls = static_cast<uint8_t>(class_count_++);
      }
    }
  }

  while ((size_t{1} << row_shift_) < class_count_) ++row_shift_;
  const size_t width = size_t{1} << row_shift_;

  // Trie of the patterns, by state number; 0 is the root and kNone a
  // missing edge.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> next_state;
  auto add_state = [&] {
    next_state.insert(next_state.end(), width, kNone);
    outputs_.push_back(0);
    return static_cast<uint32_t>(outputs_.size() - 1);
  };
  add_state();
  for (const Pattern& pattern : patterns) {
    uint32_t state = 0;
    for (char ch : pattern.text) {
      // An index is kept rather than a reference because add_state may reallocate next_state.
      const size_t slot = (size_t{state} << row_shift_) + byte_class_[static_cast<uint8_t>(ch)];
      if (next_state[slot] == kNone) {
        const uint32_t added = add_state();
        next_state[slot] = added;
      }
      state = next_state[slot];
    }
    outputs_[state] |= pattern.label;
  }
  // Every row offset is below this size, so the check keeps the 32-bit shift that fills
  // transitions_ from overflowing.
  if (next_state.size() > UINT32_MAX) {
    throw VexlorDbError::InvalidInput("substring patterns: too many states");
  }

  // Breadth-first: fill missing edges from the suffix link's edges and
  // inherit the suffix link's outputs, which makes the automaton a DFA.
  std::vector<uint32_t> suffix(outputs_.size(), 0);
  std::deque<uint32_t> queue;
  for (size_t cls = 0; cls < width; ++cls) {
    uint32_t& next = next_state[cls];
    if (next == kNone) {
      next = 0;
    } else {
      queue.push_back(next);
    }
  }
  while (!queue.empty()) {
    const uint32_t state = queue.front();
    queue.pop_front();
    // The suffix state is shallower and was dequeued earlier, so its outputs are already complete:
    // "she" picks up the label of "he" here.
    outputs_[state] |= outputs_[suffix[state]];
    for (size_t cls = 0; cls < width; ++cls) {
      uint32_t& next = next_state[(size_t{state} << row_shift_) + cls];
      const uint32_t fallback = next_state[(size_t{suffix[state]} << row_shift_) + cls];
      if (next == kNone) {
        // Class 0 has no trie edge, so its slots all resolve to the root: a byte found in no
        // pattern discards any partial match.
        next = fallback;
      } else {
        suffix[next] = fallback;
        queue.push_back(next);
      }
    }
  }

  transitions_.resize(next_state.size());
  for (size_t slot = 0; slot < next_state.size(); ++slot) {
    transitions_[slot] = next_state[slot] << row_shift_;
  }
}

uint64_t SubstringSet::contains_mask(std::string_view text) const {
  uint64_t found = 0;
  uint32_t offset = 0;
  for (char ch : text) {
    offset = transitions_[offset + byte_class_[static_cast<uint8_t>(ch)]];
    // For "ushers" with he=1, she=2 and hers=8, the state after "ushe" adds 3 and the last one
    // adds 8, giving 11.
    found |= outputs_[offset >> row_shift_];
  }
  return found;
}

}  // namespace vexlordb::text
