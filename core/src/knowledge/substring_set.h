// SubstringSet: which of a fixed set of byte patterns occur in a text, found
// in one pass (an Aho-Corasick automaton).
//
// Each pattern carries a label, a 64-bit mask. contains_mask(text) is the
// union of the labels of the patterns that are substrings of text: the same
// answer as testing text.find(pattern) for every pattern. Built once; the
// const members are safe to call from several threads.

#ifndef VEXLORDB_KNOWLEDGE_SUBSTRING_SET_H_
#define VEXLORDB_KNOWLEDGE_SUBSTRING_SET_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vexlordb::text {

class SubstringSet {
 public:
  struct Pattern {
    std::string_view text;  // non-empty
    uint64_t label;
  };

  explicit SubstringSet(std::span<const Pattern> patterns);

  uint64_t contains_mask(std::string_view text) const;

 private:
  // Bytes that occur in no pattern share class 0; each other byte has its
  // own class. The automaton's transitions are indexed by class.
  std::array<uint8_t, 256> byte_class_{};
  size_t class_count_ = 1;
  // Each state owns a row of 2^row_shift_ >= class_count_ slots and is
  // named by its row offset (state << row_shift_), so that a step is one
  // load: transitions_[offset + class] = offset of the next state. The
  // automaton is a complete DFA.
  size_t row_shift_ = 0;
  std::vector<uint32_t> transitions_;
  // Union of the labels of the patterns that end at each state (indexed by
  // state number), including through suffix links.
  std::vector<uint64_t> outputs_;
};

}  // namespace vexlordb::text

#endif  // VEXLORDB_KNOWLEDGE_SUBSTRING_SET_H_
