// The words of a text as the statement reader (knowledge/statements.h)
// reads them: split (value_words.h), the endings of contractions made
// words again ("I'm" -> "i am", "rate's" -> "rate is"; "Mei's" stays one
// word, marked possessive; "im" and "dont" typed without their apostrophe
// too), each with the mark that follows it; and the questions the reader
// asks of a word ("a name?", "a verb the tables know?"). Internal to the
// reader.

#ifndef VEXLORDB_KNOWLEDGE_STATEMENT_WORDS_H_
#define VEXLORDB_KNOWLEDGE_STATEMENT_WORDS_H_

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/value_words.h"

namespace vexlordb::lexicon {
class Lexicon;
}

namespace vexlordb::statements::detail {

inline bool in(std::initializer_list<std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The lexicon compiled into the library.
const lexicon::Lexicon& lex();

// Closed-class words (word_tables.h) and the adverbs that may stand between
// a subject, its auxiliaries, its verb and the verb's words; by hash sets
// built once.
bool function_word(std::string_view word);
bool adverb(std::string_view word);

// Titles before a name.
inline constexpr std::string_view kTitles[] = {
    "dr",   "mr",  "mrs",    "ms",     "miss", "prof",  "professor", "sir",     "dame",    "lady",
    "lord", "rev", "father", "sister", "aunt", "uncle", "auntie",    "grandma", "grandpa", "nana"};

// What follows a token, as far as clauses are concerned.
enum Mark : char {
  kNoMark = 0,
  kComma = ',',
  kStop = '.',
  kBang = '!',
  kAsk = '?',
  kSemicolon = ';',
  kColon = ':',
  kDash = '-',
  kBracket = '(',
  kLine = '\n',
};

struct TokInfo {
  Mark mark = kNoMark;        // punctuation after the token, white space around it
  bool joined = false;        // the next token follows with no white space ("555-0199", "a@b")
  bool possessive = false;    // "'s" or "s'" follows ("Mei's", "parents'")
  bool synthetic = false;     // a contraction's verb made a word ("i'm" -> "am")
  bool sentence_end = false;  // the last token of its sentence
};

// The words of one text, and what the reader asks of them. Tokens are the
// words of split_words with the contractions' verbs made words.
class WordsOfText {
 public:
  explicit WordsOfText(std::string_view text);

 protected:
  // Token i's word, lower case; "" past the end.
  const std::string& at(size_t i) const { return i < w_.size() ? w_[i].text : empty_; }
  bool is(size_t i, std::string_view word) const { return i < w_.size() && w_[i].text == word; }
  // The mark after token i; a full stop past the end.
  Mark mark(size_t i) const { return i < w_.size() ? info_[i].mark : kStop; }
  // Token i ends a phrase: a mark follows it (or the text ends).
  bool pause(size_t i) const { return i >= w_.size() || info_[i].mark != kNoMark; }
  // Token i starts with a digit.
  bool digits(size_t i) const {
    return i < w_.size() && !w_[i].text.empty() && w_[i].text[0] >= '0' && w_[i].text[0] <= '9';
  }

  // Token i is a form of a verb the tables know (statement_tables.h); of
  // `lemma`; of "be".
  bool is_verb_form(size_t i) const;
  bool has_lemma(size_t i, std::string_view lemma) const;
  bool is_be(size_t i) const { return has_lemma(i, "be"); }

  // A word written with a capital that reads as a name: inside its
  // sentence, or opening it and no common word.
  bool name_word(size_t i) const;
  // In a text written all in lower case, a word that is no common word
  // reads as a name ("mei lives in rome": "mei", "rome").
  bool lowercase_name(size_t i) const;
  // A capitalised run from token i, before e: "Dr Rowe", "Mei", "Westfield
  // Primary"; with `things`, digits and capitals after its first word too
  // ("Galaxy S23"). The token after it.
  size_t name_run(size_t i, size_t e, bool things) const;
  // Token k may be a word of a value's noun phrase: no function word, no
  // time said after a value ("last year"), no digits.
  bool noun_word(size_t k) const;

  // Tokens [b, e) as written in the text; as lower-case words joined by
  // single spaces (the contractions' verbs left out).
  std::string written(size_t b, size_t e) const;
  std::string join(size_t b, size_t e) const;

  std::string_view text_;
  bool lowercase_ = false;  // no word of the text has a capital ("i" aside)
  std::vector<text::Word> w_;
  std::vector<TokInfo> info_;

 private:
  std::string empty_;
};

}  // namespace vexlordb::statements::detail

#endif  // VEXLORDB_KNOWLEDGE_STATEMENT_WORDS_H_
