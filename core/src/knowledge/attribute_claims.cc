/*
 * Turns a sentence of the form subject, copula, value into one lower-case claim, or into nothing
 * when the shape does not fit. extract_one splits at the earliest copula and passes both sides
 * through normalize_phrase, which trims each word and rejoins them with single spaces. The limits
 * on length and letters are then checked on the normalized text.
 */
#include "knowledge/attribute_claims.h"

#include <vector>

#include "knowledge/unicode_text.h"
#include "knowledge/word_tables.h"

namespace vexlordb::attribute_claims {

namespace {

constexpr size_t kMaxPhraseWords = 6;

bool keeps_edge(UChar32 c) { return c == '-' || text::is_alphanumeric(c); }

// The piece without the leading and trailing characters that are neither
// alphanumeric nor '-'.
std::string_view trim_word(std::string_view piece) {
  size_t begin = 0;
  while (begin < piece.size()) {
    size_t next = begin;
    if (keeps_edge(text::next_code_point(piece, &next))) break;
    begin = next;
  }
  // Punctuation between kept characters stays: "(don't)," gives "don't", while "(c++)" gives "c".
  // A piece with nothing to keep gives an empty view.
  size_t end = begin;  // end of the last kept character seen so far
  size_t pos = begin;
  while (pos < piece.size()) {
    if (keeps_edge(text::next_code_point(piece, &pos))) end = pos;
  }
  return piece.substr(begin, end - begin);
}

size_t count_words(std::string_view phrase) {
  size_t count = 0;
  text::for_each_white_space_piece(phrase, [&](std::string_view) { ++count; });
  return count;
}

bool has_letter(std::string_view phrase) {
  size_t pos = 0;
  while (pos < phrase.size()) {
    if (text::is_alphabetic(text::next_code_point(phrase, &pos))) return true;
  }
  return false;
}

}  // namespace

std::string normalize_phrase(std::string_view phrase,
                             std::span<const std::string_view> leading_stop_words) {
  std::vector<std::string_view> words;
  text::for_each_white_space_piece(phrase, [&](std::string_view piece) {
    // Tested before trimming, so "#tag" is dropped whole but "(#tag)" still yields "tag".
    if (piece.front() == '#') return;
    const std::string_view word = trim_word(piece);
    if (!word.empty()) words.push_back(word);
  });
  // Drops only the leading run; the same words further on stay. A phrase made up of stop words
  // alone gives an empty string.
  size_t first = 0;
  while (first < words.size() && word_tables::contains(leading_stop_words, words[first])) ++first;
  std::string out;
  for (size_t i = first; i < words.size(); ++i) {
    if (i > first) out += ' ';
    out += words[i];
  }
  return out;
}

std::optional<AttrClaim> extract_one(std::string_view sentence) {
  const std::string_view trimmed = trim_unicode_space(sentence);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = text::to_lower(trimmed);
  // The added spaces let a copula listed with surrounding spaces match at either end of the
  // sentence too.
  std::string padded;
  padded.reserve(lowered.size() + 2);
  padded += ' ';
  padded += lowered;
  padded += ' ';

  size_t split = std::string::npos;
  size_t copula_length = 0;
  for (std::string_view copula : word_tables::kCopulas) {
    const size_t pos = padded.find(copula);
    // npos is the largest size_t, so a copula that is not found never passes. On equal positions
    // the one listed first wins.
    if (pos < split) {
      split = pos;
      copula_length = copula.size();
    }
  }
  if (split == std::string::npos) return std::nullopt;

  const std::string_view whole(padded);
  std::string subject = normalize_phrase(whole.substr(0, split), {});
  std::string value =
      normalize_phrase(whole.substr(split + copula_length), word_tables::kValueFillers);
  if (subject.empty() || value.empty()) return std::nullopt;
  // Six words pass; seven reject the whole claim rather than shorten it.
  if (count_words(subject) > kMaxPhraseWords || count_words(value) > kMaxPhraseWords) {
    return std::nullopt;
  }
  // A subject such as "42" is refused, but a value may be all digits.
  if (!has_letter(subject)) return std::nullopt;
  return AttrClaim{std::move(subject), "is", std::move(value)};
}

}  // namespace vexlordb::attribute_claims
