// graph::tokenize and graph::entity_matches_text.

#include <algorithm>

#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::graph {

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> words;
  text::for_each_word(text, [&](std::string_view word) { words.push_back(text::to_lower(word)); });
  return words;
}

bool words_contain_run(std::span<const std::string> text_words,
                       std::span<const std::string> name_words) {
  const size_t n = name_words.size();
  if (n == 0 || text_words.size() < n) return false;
  for (size_t k = 0; k + n <= text_words.size(); ++k) {
    if (std::equal(name_words.begin(), name_words.end(), text_words.begin() + k)) return true;
  }
  return false;
}

bool entity_matches_text(std::string_view entity_name, std::span<const std::string> text_words) {
  return words_contain_run(text_words, tokenize(entity_name));
}

}  // namespace vexlordb::graph
