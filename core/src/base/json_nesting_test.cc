#include "base/json_nesting.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vexlordb {
namespace {

// The depth counts arrays and objects, never brackets inside strings
// (escaped quotes included), whatever the text around them.
TEST(JsonNestingTest, CountsContainersOutsideStrings) {
  const std::pair<std::string, size_t> cases[] = {
      {"7", 0},
      {"\"[[[\"", 0},
      {"[]", 1},
      {"{\"a\": [1, {\"b\": []}], \"c\": {}}", 4},
      {"[\"]\", [\"\\\"[\", []]]", 3},
      {"[\"\\\\\", [[]]]", 3},  // an escaped backslash ends before the quote
      {std::string(2000, '[') + std::string(2000, ']'), 2000},
      {"]]][[", 2},  // not JSON: the figure means nothing, and nothing breaks
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_text_depth(text), depth) << text;
}

}  // namespace
}  // namespace vexlordb
