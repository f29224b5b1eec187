// A text read for the pair judgement as a sequence of tokens, and the
// alignment of two such texts: the frame they share and what each puts in
// its places.
//
// Tokens. The words of pair_words::analyse become tokens of seven kinds:
//   - a value (pair_words' normalised values, one token per value however
//     many words it spans: "six in the morning" is one token, key "06:00");
//   - a negation ("not", "no", "never", ...; all match each other);
//   - a pronoun, keyed by person and number ("I", "me", "my", "mine" are
//     the speaker; "we", "us", "our", "ours" the speaker's group; ...);
//   - a name: a capitalised word that does not open its sentence, a word of
//     a linked entity name, or a capitalised opening word the lexicon does
//     not know; keyed in lower case, a possessive "'s" dropped;
//   - a content word, matched by base form (the lexicon's, or the Snowball
//     stem when it knows none);
//   - a cue word of a change ("now", "moved", "instead", ...);
//   - a function word (articles, auxiliaries, prepositions, ...).
//
// Alignment. The frame is the heaviest common subsequence of the two token
// sequences (a content word, name or value weighs more than a function
// word, so a shared "the" never outweighs a shared noun); the gaps are the
// runs of unmatched tokens between two consecutive anchors of the frame, on
// either side. Each gap is what one text puts in a place of the frame and
// the other text puts there instead (a substitution) or leaves out (an
// addition).
//
// Immutable once built; any number of threads may read it.

#ifndef VEXLORDB_CONFLICTS_PAIR_ALIGNMENT_H_
#define VEXLORDB_CONFLICTS_PAIR_ALIGNMENT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/pair_words.h"

namespace vexlordb::conflicts {

enum class TokenKind : uint8_t {
  kFunction,
  kCue,
  kPronoun,
  kNegation,
  kValue,
  kName,
  kContent,
};

struct Token {
  TokenKind kind = TokenKind::kFunction;
  // What two tokens of one kind must share to match: the word (function,
  // cue), the person ("1s" for I/me/my/mine, "1p" for we/us/our/ours, "2",
  // "3m", "3f", "3n", "3p"), the value's normalised key, the name in lower
  // case without a possessive, the content word itself.
  std::string key;
  // Content words: the base forms the lexicon gives, and the stem; sorted,
  // unique. Two content words match when they share one.
  std::vector<std::string> forms;
  size_t first = 0;  // words [first, last) of TextWords::words
  size_t last = 0;
  std::string ending;          // a contraction ending dropped after it ("s", "m", "re", "ve", "ll", "d")
  bool possessive = false;     // a possessive "'s" followed it ("Lucia's rabbit")
  bool copula_after = false;   // a contracted "am", "are" or "is" followed it ("I'm")
  bool sentence_start = false; // the first token of a sentence
};

// One text, read once.
struct ReadText {
  pair_words::TextWords words;
  std::vector<Token> tokens;
  bool question = false;  // its last sentence ends with "?"
  // Tokens of the kinds that state something: content words, names, and
  // values other than literals (tags and ids such as "[m53107]" state
  // nothing).
  size_t stating_tokens = 0;
};

// `entities` are names linked to the memory (any case); a name counts only
// where the text names it. Pure, apart from the lexicon (immutable).
ReadText read_text(std::string_view text, std::span<const std::string> entities);

bool tokens_match(const Token& a, const Token& b);

struct Gap {
  // Token ranges [first, last) of each text; an empty range on one side is
  // an addition by the other.
  size_t a_first = 0, a_last = 0;
  size_t b_first = 0, b_last = 0;
  // No anchor of the frame comes before it / after it.
  bool leading = false;
  bool trailing = false;
};

struct Alignment {
  std::vector<std::pair<size_t, size_t>> anchors;  // matched token positions (a, b), in order
  std::vector<Gap> gaps;                           // in text order
  // Anchors that are content words, names or values.
  size_t content_anchors = 0;
};

Alignment align(const ReadText& a, const ReadText& b);

}  // namespace vexlordb::conflicts

#endif  // VEXLORDB_CONFLICTS_PAIR_ALIGNMENT_H_
