#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::graph {
namespace {

using ::testing::ElementsAreArray;

struct TokenizeCase {
  std::string text;
  std::vector<std::string> words;
};

TEST(TokenizeTest, WordRuleAndLowerCasing) {
  const std::vector<TokenizeCase> cases = {
      {"Don't stop", {"don't", "stop"}},
      {"e-mail", {"e", "mail"}},
      {"R&D, 2nd try", {"r", "d", "2nd", "try"}},
      {"  ,, ", {}},
      {"", {}},
      {"Room 101", {"room", "101"}},
      {"Émile", {"émile"}},
      // A possessive 's is set aside, and the word before it lower-cased
      // (no kept capitals); an apostrophe elsewhere stays.
      {"Alice's book, IT's plan, 's", {"alice", "book", "it", "plan", "'s"}},
      // The typographic apostrophe separates words.
      {"don\u2019t", {"don", "t"}},
      // A leading or lone apostrophe is a word character too.
      {"'quoted' '", {"'quoted'", "'"}},
      // Numbers of category Nl and No are word characters: Roman numeral
      // twelve (Nl, lower-cased to its small form) and superscript two (No).
      {"Ⅻ x²", {"ⅻ", "x²"}},
      // Full lower-casing: a capital sigma that ends a word becomes final
      // sigma; one in the middle does not.
      {"ΟΔΟΣ ΣΟΦΙΑ", {"οδος", "σοφια"}},
      {"ΟΔΟΣ.", {"οδος"}},
      // One character may become several: U+0130 lower-cases to i + U+0307.
      {"İstanbul", {"i\u0307stanbul"}},
      // Symbols, emoji and punctuation separate; CJK letters are words.
      {"東京🚀Tokyo!", {"東京", "tokyo"}},
      // Ill-formed UTF-8 bytes separate words.
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
      {"tab\tnew\nline", {"tab", "new", "line"}},
      // A word of two or more ASCII capitals whose lower-case form is a
      // common word keeps its capitals; other capitals (a single letter
      // too) are lower-cased as ever.
      {"IS it So? US us", {"IS", "it", "so", "US", "us"}},
      {"NASA CHINA China A I", {"nasa", "CHINA", "china", "a", "i"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(tokenize(c.text), ElementsAreArray(c.words)) << "text: " << c.text;
  }
}

struct MatchCase {
  std::string name;
  std::string text;
  bool matches;
};

TEST(EntityMatchesTextTest, ContiguousWordWindows) {
  const std::vector<MatchCase> cases = {
      {"Alice", "I met alice today", true},
      {"ALICE", "Alice!", true},
      // The apostrophe belongs to the word, but a possessive is no part of
      // a name: "alice's" is "alice", from either side.
      {"Alice", "Alice's book", true},
      {"Alice's", "ask alice", true},
      {"O'Neil", "o'neils", false},
      {"Ali", "Alice", false},
      {"New York", "I moved to new york.", true},
      {"New York", "New-York rocks", true},
      {"New-York", "new york", true},
      {"New York", "york, new", false},
      {"New York", "new jersey and york", false},
      {"A B C", "x a b c y", true},
      {"A B C", "a b x c", false},
      {"A B C", "a b", false},
      {"A B C", "a c b", false},
      // A window that fails part-way must not hide a later full window.
      {"A B", "a a b", true},
      {"", "anything", false},
      {"---", "--- text", false},
      {"!!!", "!!!", false},
      {"R&D", "our r d team", true},
      {"R&D", "r and d", false},
      {"Émile", "ÉMILE est là", true},
      // A name in capitals that is a common word is found only where the
      // text writes it so; a text in capitals still mentions every name.
      {"IS", "what is it", false},
      {"IS", "Is it done", false},
      {"IS", "the IS team", true},
      {"IT Support", "call it support", false},
      {"IT Support", "call IT support", true},
      {"IT Support", "CALL IT SUPPORT", true},
      {"China", "WE FLEW TO CHINA", true},
      {"China", "china plates", true},
      {"CHINA", "china plates", false},
      {"Is Fun", "THIS IS FUN", true},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> words = tokenize(c.text);
    EXPECT_EQ(entity_matches_text(c.name, words), c.matches)
        << "name: " << c.name << ", text: " << c.text;
  }
}

// The key sets aside one final possessive 's, with either apostrophe and
// either letter case, and nothing else.
TEST(EntityKeyTest, AFinalPossessiveIsSetAside) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Dana's", "Dana"},       {"Dana\u2019s", "Dana"}, {"DANA'S", "DANA"},
      {"Dana", "Dana"},         {"Charles", "Charles"},  {"James'", "James'"},
      {"Dana's Cafe", "Dana's Cafe"}, {"'s", "'s"},     {"\u2019s", "\u2019s"},
      {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(entity_key(name), key) << name;
  EXPECT_TRUE(same_entity("Dana's", "Dana"));
  EXPECT_FALSE(same_entity("Dana", "dana"));
}

TEST(UnicodeTextTest, WhiteSpaceTrimmingAndCounting) {
  EXPECT_EQ(trim_unicode_space("\u00a0\u2003 a b \t\n\u3000"), "a b");
  EXPECT_EQ(trim_unicode_space_end("  a\u2028"), "  a");
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_space_end("x\xe2\x80"), "x\xe2\x80");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(text::count_code_points("aé東🚀"), 4u);
  EXPECT_EQ(text::to_lower("ÀB\xff"
                           "C"),
            "àb\xff"
            "c");
}

}  // namespace
}  // namespace vexlordb::graph
