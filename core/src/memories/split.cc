/*
 * Cuts a text into sentences, packs neighbouring sentences into facts up to a byte limit, then
 * drops tiny facts and folds any surplus into the last one allowed. The sentences are views into
 * the caller's text and are copied once packing starts.
 */
#include "memories/split.h"

#include <utility>

#include "base/unicode.h"

namespace vexlordb::memories::split {

namespace {

// Sentence ends are ASCII bytes ('.', '?', '!', '\n'), which never occur
// inside a multi-byte UTF-8 sequence, so walking bytes finds the same ends
// as walking characters.
std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> sentences;
  auto emit = [&](size_t begin, size_t end) {
    std::string_view s = trim_unicode_space(text.substr(begin, end - begin));
    if (!s.empty()) sentences.push_back(s);
  };
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool ends = c == '\n';
    if (c == '.' || c == '?' || c == '!') {
      // White space follows when skipping it moves past i + 1.
      ends = i + 1 == text.size() || skip_unicode_space(text, i + 1) > i + 1;
    }
    if (ends) {
      // The range takes in the end mark, so a fact keeps its punctuation; a line feed is trimmed
      // away again.
      emit(begin, i + 1);
      begin = i + 1;
    }
  }
  if (begin < text.size()) emit(begin, text.size());
  return sentences;
}

}  // namespace

std::vector<std::string> segment_into_atomic_facts(std::string_view text, size_t max_chars,
                                                   size_t max_facts) {
  std::vector<std::string> packed;
  std::string current;
  for (std::string_view sentence : split_sentences(text)) {
    if (current.empty()) {
      current.assign(sentence);
    } else if (current.size() + 1 + sentence.size() <= max_chars) {
      current.push_back(' ');
      current.append(sentence);
    } else {
      packed.push_back(std::move(current));
      current.assign(sentence);
    }
  }
  if (!current.empty()) packed.push_back(std::move(current));

  std::vector<std::string> facts;
  for (std::string& fact : packed) {
    // Checked after packing, so a short sentence survives when it was joined to a neighbour.
    if (utf8_char_count(trim_unicode_space(fact)) >= kMinFactChars) {
      facts.push_back(std::move(fact));
    }
  }

  // Must come before the index below, since max_facts - 1 would wrap around at 0.
  if (max_facts == 0) return {};
  if (facts.size() > max_facts) {
    std::string& last = facts[max_facts - 1];
    for (size_t i = max_facts; i < facts.size(); ++i) {
      last.push_back(' ');
      last.append(facts[i]);
    }
    facts.resize(max_facts);
  }
  return facts;
}

}  // namespace vexlordb::memories::split
