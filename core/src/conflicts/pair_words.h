// The words of a text as the pair judgement reads them: split, lower-cased,
// contractions expanded, values normalised, negations and change cues
// found. Shared by the pair judgement and the subject-evidence test; not
// used elsewhere.

#ifndef VEXLORDB_CONFLICTS_PAIR_WORDS_H_
#define VEXLORDB_CONFLICTS_PAIR_WORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::conflicts::pair_words {

struct Word {
  std::string text;          // lower-cased; a typographic apostrophe becomes "'"
  size_t offset = 0;         // byte offset of the word in the text
  size_t end = 0;            // byte offset just past it
  bool capitalised = false;  // its first letter is upper case in the text
  std::string currency;      // "usd", ... when "$", "€", "£" or "¥" stands before it
  bool percent = false;      // "%" follows it
};

// The words of `text`: runs of Unicode letters and digits, an apostrophe
// kept between two of them and "." "," ":" between two digits. "n't"
// becomes a word "not" ("can't" -> "can not", "won't" -> "will not"),
// "cannot" becomes "can not"; the other contraction endings ("'s", "'m",
// "'re", "'ve", "'ll", "'d") are dropped.
std::vector<Word> split_words(std::string_view text);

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

// A value (normalised) found at words [first, last).
struct Item {
  std::string key;
  size_t first = 0;
  size_t last = 0;
};

struct TextWords {
  std::vector<Word> words;
  // Per word: a function word, negation, cue word or part of a value; not
  // content.
  std::vector<bool> set_aside;
  std::vector<std::string> negations;  // in text order ("no longer" is one)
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

// True when the lower-cased word is a value by itself: a number form
// (digits with "." "," ":" inside, an ordinal, "am"/"pm", "k", "m", "bn" or
// a unit glued on), a month or weekday (full or abbreviated), a quarter
// (q1-q4), a relative day or part of the day, "am"/"pm", or a unit or
// currency code.
bool is_value_word(std::string_view word);

}  // namespace vexlordb::conflicts::pair_words

#endif  // VEXLORDB_CONFLICTS_PAIR_WORDS_H_
