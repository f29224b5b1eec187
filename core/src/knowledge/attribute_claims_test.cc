/*
 * Table-driven checks of extract_one and normalize_phrase: a loop feeds each row's input to the
 * function and compares the result with the row's last field. The checks are EXPECT_EQ, so a
 * failing row is reported and the rows after it still run. Claims compare through the defaulted
 * equality of AttrClaim, byte for byte in all three fields.
 */
#include "knowledge/attribute_claims.h"

#include <gtest/gtest.h>

namespace vexlordb::attribute_claims {

// Readable failure messages (found by argument-dependent lookup).
void PrintTo(const AttrClaim& c, std::ostream* os) {
  *os << "(" << c.subject << ", " << c.attribute << ", " << c.value << ")";
}

namespace {

struct ExtractCase {
  std::string sentence;
  // std::nullopt demands that the sentence yields no claim at all.
  std::optional<AttrClaim> claim;
};

// Fixes the attribute to "is", so rows with "was" or "are" also check that the copula is
// normalised. The braces fill AttrClaim by position and depend on its field order.
AttrClaim claim(std::string subject, std::string value) {
  return {std::move(subject), "is", std::move(value)};
}

// The word limit applies after fillers are dropped: "a b c d e f g" fails as a subject with seven
// words, but passes as a value because the leading "a" goes and six remain. A copula needs a blank
// on both sides, so "was," does not split.
TEST(ExtractOneTest, CopularSentences) {
  const std::vector<ExtractCase> cases = {
      {"My favorite color is blue", claim("my favorite color", "blue")},
      // Every copula gives "is"; the subject keeps its leading "the".
      {"The sky was blue.", claim("the sky", "blue")},
      {"Alice is now the CTO", claim("alice", "cto")},
      {"Alice is currently a #senior engineer!", claim("alice", "engineer")},
      {"Paris is (the) capital, of France.", claim("paris", "capital of france")},
      // The earliest copula wins, whatever its place in the table.
      {"Prices are high and we were sad", claim("prices", "high and we were sad")},
      {"The weather was, is and were", claim("the weather was", "and were")},
      {"Alice IS Happy", claim("alice", "happy")},
      {"  Bob   were   here  ", claim("bob", "here")},
      {"is blue", std::nullopt},
      {"This is", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"42 is the answer", std::nullopt},
      {"a b c d e f is x", claim("a b c d e f", "x")},
      {"a b c d e f g is x", std::nullopt},
      {"X is a b c d e f g", claim("x", "b c d e f g")},
      {"X is b c d e f g h", std::nullopt},
      {"Tea is - ", claim("tea", "-")},
      {"He's tall", std::nullopt},
      // Only fillers and hashtags in the value leave it empty.
      {"Alice is the #best", std::nullopt},
      // Any alphabetic character is a letter.
      {"東京 is big", claim("東京", "big")},
      {"ΟΔΟΣ is long", claim("οδος", "long")},
      // Fillers are dropped only while they lead.
      {"It is still the same", claim("it", "same")},
      {"It is same still", claim("it", "same still")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_one(c.sentence), c.claim) << "sentence: '" << c.sentence << "'";
  }
}

struct NormalizeCase {
  std::string phrase;
  // Matched with letter case: "the" leaves "The cat" whole.
  std::vector<std::string_view> stop_words;
  std::string normalized;
};

// A word trimmed to nothing vanishes before the stop words are tried: in "!!! the cat" the "the"
// still counts as leading. Only a '#' that starts a word makes a hashtag, so "a#b" stays.
TEST(NormalizePhraseTest, TrimsHashtagsAndLeadingWords) {
  const std::vector<NormalizeCase> cases = {
      {"  a   b  ", {}, "a b"},
      {"#tag word #other", {}, "word"},
      {"(hello) --world-- ...", {}, "hello --world--"},
      {"a#b", {}, "a#b"},
      {"'quoted' it's", {}, "quoted it's"},
      {"the the cat the", {"the"}, "cat the"},
      {"The cat", {"the"}, "The cat"},
      {"!!! the cat", {"the"}, "cat"},
      {"", {"the"}, ""},
      {"¡Hola! ¿qué?", {}, "Hola qué"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_phrase(c.phrase, c.stop_words), c.normalized) << "phrase: " << c.phrase;
  }
}

}  // namespace
}  // namespace vexlordb::attribute_claims
