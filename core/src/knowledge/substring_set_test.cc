#include "knowledge/substring_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vexlordb::text {
namespace {

uint64_t naive_mask(const std::vector<SubstringSet::Pattern>& patterns, std::string_view text) {
  uint64_t mask = 0;
  for (const auto& p : patterns) {
    if (text.find(p.text) != std::string_view::npos) mask |= p.label;
  }
  return mask;
}

TEST(SubstringSetTest, AgreesWithFindOnOverlappingPatterns) {
  // Patterns that are prefixes, suffixes and infixes of one another, and a
  // label shared by two patterns.
  const std::vector<SubstringSet::Pattern> patterns = {
      {"he", 1 << 0},   {"she", 1 << 1}, {"his", 1 << 2}, {"hers", 1 << 3},
      {"s he", 1 << 4}, {"aaa", 1 << 5}, {"ab", 1 << 6},  {"b", 1 << 6},
  };
  const SubstringSet set(patterns);
  EXPECT_EQ(set.contains_mask(""), 0u);
  EXPECT_EQ(set.contains_mask("ushers"), naive_mask(patterns, "ushers"));
  EXPECT_EQ(set.contains_mask("ushers"), 0b1011u);

  // Random texts over the patterns' alphabet plus bytes in no pattern.
  std::mt19937 rng(1);
  const std::string alphabet = "abehirs \xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 12, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    EXPECT_EQ(set.contains_mask(text), naive_mask(patterns, text)) << text;
  }
}

TEST(SubstringSetTest, RejectsEmptyPatterns) {
  const std::vector<SubstringSet::Pattern> patterns = {{"", 1}};
  EXPECT_ANY_THROW(SubstringSet{patterns});
}

}  // namespace
}  // namespace vexlordb::text
