// The words of a text as the pair judgement reads them: split, lower-cased,
// contractions expanded, values normalised with their kinds, negations (with
// their positions) and change cues found. The tables of value words and the
// split live in knowledge/value_words.h; the reading of values over them
// lives here. Used by the pair judgement only.

#ifndef VEXLORDB_CONFLICTS_PAIR_WORDS_H_
#define VEXLORDB_CONFLICTS_PAIR_WORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/value_words.h"

namespace vexlordb::conflicts::pair_words {

// A word as the pair judgement reads it (knowledge/value_words.h): split,
// lower-cased, contractions expanded, with the currency, percent sign and
// position in its sentence noted.
using Word = text::Word;
using text::is_value_word;
using text::split_words;

enum class Cue : uint8_t {
  kNow,       // "now"
  kNoLonger,  // "no longer"
  kAnymore,   // "anymore", "any more"
  kMoved,     // "moved from", "moved to" (any form of "move")
  kChanged,   // "changed to", "changed from" (any form of "change")
  kSwitched,  // "switched to", "switched from" (any form of "switch")
  kInsteadOf  // "instead of"
};
std::string_view cue_text(Cue cue);

using ValueKind = text::ValueKind;

// A value (normalised) found at words [first, last) (value_words.h reads
// them). The pair judgement also keeps the linked names and category
// members a text names as items; `kind` speaks of values only.
using Item = text::ValueItem;

// Word positions [first, last).
struct Span {
  size_t first = 0;
  size_t last = 0;
};

struct TextWords {
  std::vector<Word> words;
  // Per word: a function word, negation, cue word or part of a value; not
  // content.
  std::vector<bool> set_aside;
  std::vector<std::string> negations;  // in text order ("no longer" is one)
  std::vector<Span> negation_spans;    // the words of each negation, by negations index
  std::vector<Item> values;            // in text order
  std::vector<Cue> cues;               // in text order, each once
  // Word positions right after "from", "not", "no longer", "instead of":
  // what follows names an old value.
  std::vector<size_t> slots;
  bool addition = false;  // "also", "too", "as well"
};

TextWords analyse(std::string_view text);

// True for a closed-class English word (article, pronoun, auxiliary,
// preposition, conjunction, ...), lower case.
bool is_function_word(std::string_view word);

}  // namespace vexlordb::conflicts::pair_words

#endif  // VEXLORDB_CONFLICTS_PAIR_WORDS_H_
