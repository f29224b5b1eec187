// graph::analyze_text_features.

#include <algorithm>

#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"
#include "knowledge/word_tables.h"

namespace vexlordb::graph {

TextFeatures analyze_text_features(std::string_view text, std::span<const std::string> entities) {
  TextFeatures features;
  features.char_length = text::count_code_points(text);
  // A byte scan is enough, since UTF-8 never uses ASCII values inside a multi-byte character. Each
  // mark counts, so "..." adds three.
  const auto terminators = static_cast<uint64_t>(std::count_if(
      text.begin(), text.end(), [](char ch) { return ch == '.' || ch == '!' || ch == '?'; }));
  // Text without a terminator, even empty text, still counts as one sentence.
  features.sentence_count = std::max<uint64_t>(terminators, 1);
  features.entity_count = entities.size();

  uint64_t word_count = 0;
  text::for_each_word(text, [&](std::string_view word) {
    ++word_count;
    const std::string lowered = text::to_lower(word);
    // The three tests are independent, so a word listed in several tables raises several counts.
    if (word_tables::contains(word_tables::kNegationWords, lowered)) ++features.negation_cue_count;
    if (word_tables::contains(word_tables::kTemporalWords, lowered)) ++features.temporal_cue_count;
    if (word_tables::contains(word_tables::kHedgeCues, lowered)) ++features.modality_cue_count;
  });

  // Markers may contain spaces, so they are searched in the whole lowered text instead of word by
  // word.
  const std::string lowered_text = text::to_lower(text);
  features.has_compound_markers = std::any_of(
      std::begin(word_tables::kCompoundMarkers), std::end(word_tables::kCompoundMarkers),
      [&](std::string_view marker) { return lowered_text.find(marker) != std::string::npos; });

  const std::string_view trimmed = trim_unicode_space_end(text);
  // One hedge cue or a final "?" rules an assertion out, and so does a single word such as "Go."
  features.likely_assertion = (trimmed.empty() || trimmed.back() != '?') && word_count >= 2 &&
                              features.modality_cue_count == 0;
  return features;
}

}  // namespace vexlordb::graph
