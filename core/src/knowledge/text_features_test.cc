#include <gtest/gtest.h>

#include "knowledge/graph.h"

namespace vexlordb::graph {

// Readable failure messages (found by argument-dependent lookup).
void PrintTo(const TextFeatures& f, std::ostream* os) {
  *os << "{chars " << f.char_length << ", sentences " << f.sentence_count << ", entities "
      << f.entity_count << ", neg " << f.negation_cue_count << ", temporal " << f.temporal_cue_count
      << ", modality " << f.modality_cue_count << ", compound " << f.has_compound_markers
      << ", assertion " << f.likely_assertion << "}";
}

namespace {

struct FeatureCase {
  std::string text;
  TextFeatures expected;
};

TextFeatures features(uint64_t chars, uint64_t sentences, uint64_t negations, uint64_t temporals,
                      uint64_t modalities, bool compound, bool assertion) {
  TextFeatures f;
  f.char_length = chars;
  f.sentence_count = sentences;
  f.negation_cue_count = negations;
  f.temporal_cue_count = temporals;
  f.modality_cue_count = modalities;
  f.has_compound_markers = compound;
  f.likely_assertion = assertion;
  return f;
}

TEST(AnalyzeTextFeaturesTest, SurfaceFeatures) {
  const std::vector<FeatureCase> cases = {
      {"Is it done?", features(11, 1, 0, 0, 0, false, false)},
      // Ends with "!" after trimming; five terminators.
      {"Wait... what?!  ", features(16, 5, 0, 0, 0, false, true)},
      {"Alice said yes.", features(15, 1, 0, 0, 1, false, false)},
      // Hedge cues are whole words, case-insensitive.
      {"Rumored rumor: may might", features(24, 1, 0, 0, 4, false, false)},
      {"Go.", features(3, 1, 0, 0, 0, false, false)},
      {"", features(0, 1, 0, 0, 0, false, false)},
      {"He was here; then left", features(22, 1, 0, 2, 0, true, true)},
      {"It isn't true, not at all", features(25, 1, 2, 0, 0, false, true)},
      // Trailing white space before the "?" is trimmed away.
      {"Is it done? \n", features(13, 1, 0, 0, 0, false, false)},
      // Compound markers are matched in the lower-cased text.
      {"Fine, THEN go", features(13, 1, 0, 1, 0, true, true)},
      {"Small BUT strong", features(16, 1, 0, 0, 0, true, true)},
      // A marker needs its spaces.
      {"but maybe", features(9, 1, 0, 0, 0, false, true)},
      // Characters are code points, not bytes.
      {"Émile était là.", features(15, 1, 0, 0, 0, false, true)},
      {"NEVER Currently", features(15, 1, 1, 1, 0, false, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analyze_text_features(c.text, {}), c.expected) << "text: " << c.text;
  }
}

TEST(AnalyzeTextFeaturesTest, EntityCountIsTheListLength) {
  const std::vector<std::string> entities = {"Alice", "Nobody", "Alice"};
  EXPECT_EQ(analyze_text_features("Alice works", entities).entity_count, 3u);
}

}  // namespace
}  // namespace vexlordb::graph
