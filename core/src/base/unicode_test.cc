#include "base/unicode.h"

#include <gtest/gtest.h>

#include <utility>

namespace vexlordb {
namespace {

TEST(UnicodeTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},                   // U+0085, U+00A0
      {"\xe1\x9a\x80x\xe2\x80\x80\xe2\x80\x8a", "x"},  // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},           // U+2028, U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},  // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\x1cx\x1f", "\x1cx\x1f"},                   // information separators are not
      {" \xff ", "\xff"},                           // ill-formed bytes stop trimming
      {" \xa0", "\xa0"},                            // a lone continuation byte
      {"\xc2 x", "\xc2 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
  }
  EXPECT_EQ(trim_unicode_space_end(" x \xe3\x80\x80"), " x");
  EXPECT_EQ(skip_unicode_space("a \xe3\x80\x80 b", 1), 6u);
}

TEST(UnicodeTest, FindsIllFormedUtf8) {
  struct Case {
    std::string_view text;
    std::optional<size_t> offset;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
      {"a\xff", 1},
      {"\xc0\xaf", 0},              // overlong
      {"ab\xed\xa0\x80", 2},        // surrogate
      {"\xe2\x82", 0},              // truncated
      {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
      {"x\x80", 1},                 // stray continuation
      // Past runs of eight ASCII bytes, read a word at a time.
      {"0123456789abcdef\xff", 16},
      {"0123456789abc\xc3\xa9" "defghij\x80", 22},
      {"0123456789abc\xc3\xa9" "defghijklmnop", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(invalid_utf8_offset(c.text), c.offset) << c.text;
}

TEST(UnicodeTest, ReplacesEachIllFormedSequence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain caf\xc3\xa9", "plain caf\xc3\xa9"},
      {"\xc1" "Alice", "\xef\xbf\xbd" "Alice"},
      {"a\xe2\x82" "b\xff", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},  // a truncated sequence is one
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(with_invalid_utf8_replaced(text), shown);
}

TEST(UnicodeTest, CountsUtf8Characters) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0}, {"plain", 5}, {"caf\xc3\xa9", 4}, {"\xf0\x9f\x98\x80!", 2}, {"\xe3\x80\x80 ", 2}};
  for (const auto& [text, count] : cases) EXPECT_EQ(utf8_char_count(text), count) << text;
}

TEST(UnicodeTest, CutsAPrefixOfWholeCharacters) {
  EXPECT_EQ(utf8_prefix("", 3), "");
  EXPECT_EQ(utf8_prefix("caf\xc3\xa9s", 4), "caf\xc3\xa9");
  EXPECT_EQ(utf8_prefix("\xf0\x9f\x98\x80!", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_prefix("ab", 0), "");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("ab\xff" "cd", 3), "ab\xff");  // a stray byte counts as one
}

}  // namespace
}  // namespace vexlordb
