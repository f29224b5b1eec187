// graph::tokenize, graph::entity_matches_text and graph::entity_key.

#include <algorithm>

#include "base/strings.h"
#include "knowledge/common_words.h"
#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::graph {

// Only ASCII letters qualify, so a digit, an apostrophe or an accented letter makes this false, as
// does a single capital.
bool is_kept_capitals(std::string_view word) {
  return word.size() >= 2 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

namespace {

// The length of `word` without a final possessive 's written with
// `apostrophe`, when something stands before it; else its length.
size_t without_possessive(std::string_view word, std::string_view apostrophe) {
  // Sizes are in bytes: 2 for the ASCII form, 4 with U+2019, which takes three bytes in UTF-8.
  const size_t ending = apostrophe.size() + 1;
  // This also keeps the subtractions below from wrapping on short words.
  if (word.size() <= ending) return word.size();
  const char s = word.back();
  const bool possessive = (s == 's' || s == 'S') &&
                          word.substr(word.size() - ending, apostrophe.size()) == apostrophe;
  return possessive ? word.size() - ending : word.size();
}

}  // namespace

std::string_view entity_key(std::string_view name) {
  size_t size = without_possessive(name, "'");
  // The second form is tried only if the first removed nothing, so at most one possessive goes.
  if (size == name.size()) size = without_possessive(name, "\u2019");
  return name.substr(0, size);
}

// Gives names and texts the same word form. The possessive test comes first, so "IT's" becomes
// "it" although "IT" alone may keep its capitals.
std::string match_word(std::string_view word) {
  // The typographic apostrophe separates words, so only the ASCII one can
  // end a word here.
  if (const size_t stem = without_possessive(word, "'"); stem != word.size()) {
    return text::to_lower(word.substr(0, stem));
  }
  if (is_kept_capitals(word)) {
    std::string lowered = ascii_lower(word);
    // "US" stays as written because "us" is a common word, while "NASA" becomes "nasa".
    return is_common_word(lowered) ? std::string(word) : lowered;
  }
  return text::to_lower(word);
}

// The match is one-way: name word "it" accepts "IT" in the text, but name word "IT" does not
// accept "it".
bool word_matches(std::string_view name_word, std::string_view text_word) {
  if (name_word == text_word) return true;
  if (name_word.size() != text_word.size() || !is_kept_capitals(text_word)) return false;
  for (size_t i = 0; i < name_word.size(); ++i) {
    // The text word is known to be all A-Z here, so the offset yields its lower-case letter.
    if (name_word[i] != text_word[i] - 'A' + 'a') return false;
  }
  return true;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> words;
  text::for_each_word(text, [&](std::string_view word) { words.push_back(match_word(word)); });
  return words;
}

bool words_contain_run(std::span<const std::string> text_words,
                       std::span<const std::string> name_words) {
  const size_t n = name_words.size();
  // A name made only of punctuation has no words and so matches nothing.
  if (n == 0 || text_words.size() < n) return false;
  for (size_t k = 0; k + n <= text_words.size(); ++k) {
    // std::equal passes the name word first, the order that word_matches depends on.
    if (std::equal(name_words.begin(), name_words.end(), text_words.begin() + k, word_matches)) {
      return true;
    }
  }
  return false;
}

// text_words must come from tokenize, so that both sides follow the same capitals and possessive
// rules.
bool entity_matches_text(std::string_view entity_name, std::span<const std::string> text_words) {
  return words_contain_run(text_words, tokenize(entity_name));
}

}  // namespace vexlordb::graph
