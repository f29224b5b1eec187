/*
 * Checks tokenising at three levels: the character classes and mappings called one code point at a
 * time, the full encoding over the built-in definition, and the loading of a tiny definition
 * altered by text replacement. The built-in tests share one tokenizer, made before the first of
 * them and freed after the last, and compare token texts by looking the ids up in the vocabulary.
 * The loading tests expect a given message from each broken definition, then check ids from the
 * ones that load.
 */
#include "embedder/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedder/bert_unicode.h"
#include "embedder/builtin_model.h"
#include "embedder/embedder_test_util.h"

namespace vexlordb::bert {
namespace {

// Character classes follow the reference tokenizer's Unicode 8.0 categories
// and Unicode 9.0 normalisation data, not the newer ones of the system ICU.
TEST(BertUnicodeTest, ClassesArePinnedToTheReferenceUnicodeVersions) {
  struct Case {
    const char* what;
    bool got;
    bool want;
  };
  const Case cases[] = {
      {"tab is white space", is_whitespace(U'\t'), true},
      {"no-break space is white space", is_whitespace(0x00A0), true},
      {"ideographic space is white space", is_whitespace(0x3000), true},
      {"U+001C is not white space", is_whitespace(0x1C), false},
      {"U+001C is a control", is_control(0x1C), true},
      {"line feed is not a control", is_control(U'\n'), false},
      {"zero width space is a control (Cf)", is_control(0x200B), true},
      {"private use is a control (Co)", is_control(0xE000), true},
      {"Cf added in Unicode 11 is not a control", is_control(0x110CD), false},
      {"'$' is punctuation", is_punctuation(U'$'), true},
      {"'~' is punctuation", is_punctuation(U'~'), true},
      {"'a' is not punctuation", is_punctuation(U'a'), false},
      {"inverted question mark is punctuation", is_punctuation(0x00BF), true},
      {"U+166D was Po in Unicode 8", is_punctuation(0x166D), true},
      {"U+111C9 was Po in Unicode 8", is_punctuation(0x111C9), true},
      {"punctuation added in Unicode 10 is not", is_punctuation(0x2E45), false},
      {"U+0301 is Mn", is_nonspacing_mark(0x0301), true},
      {"U+1734 was Mn in Unicode 8", is_nonspacing_mark(0x1734), true},
      {"U+1885 was Lo in Unicode 8", is_nonspacing_mark(0x1885), false},
      {"U+A9BD was Mc in Unicode 8", is_nonspacing_mark(0xA9BD), false},
      {"Mn added in Unicode 14 is not", is_nonspacing_mark(0x0898), false},
      {"U+4E00 is CJK", is_chinese_char(0x4E00), true},
      {"U+2B81F is CJK", is_chinese_char(0x2B81F), true},
      {"U+2B820 is not CJK", is_chinese_char(0x2B820), false},
      {"U+2B920 is CJK", is_chinese_char(0x2B920), true},
      {"hiragana is not CJK", is_chinese_char(0x3042), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(combining_class(0x0301), 230);
  // A mark the pinned data does not know gets class 0, the value of a base character, so canonical
  // ordering would leave it where it stands.
  EXPECT_EQ(combining_class(0x07FD), 0) << "mark added in Unicode 11";

  auto decompose = [](char32_t c) {
    std::u32string out;
    append_decomposition(c, &out);
    return out;
  };
  EXPECT_EQ(decompose(0x00E9), std::u32string(U"e\u0301"));
  // The syllable is 1 past U+AC00, which gives lead index 0, vowel index 0 and trail index 1:
  // U+1100, U+1161 and U+11A7 + 1.
  EXPECT_EQ(decompose(0xAC01), std::u32string(U"\u1100\u1161\u11A8")) << "Hangul syllable";
  EXPECT_EQ(decompose(0xF900), std::u32string(U"\u8C48")) << "CJK compatibility ideograph";
  // Newer data splits this character in two; here it must come back unchanged.
  EXPECT_EQ(decompose(0x11938), std::u32string(U"\U00011938")) << "added in Unicode 13";

  auto lower = [](char32_t c) {
    std::u32string out;
    append_lowercase(c, &out);
    return out;
  };
  EXPECT_EQ(lower(U'Q'), U"q");
  EXPECT_EQ(lower(0x0130), std::u32string(U"i\u0307")) << "full mapping";
  // The function sees a single character and cannot know that it ends a word, so capital sigma has
  // one answer, U+03C3 and not the final form U+03C2.
  EXPECT_EQ(lower(0x03A3), std::u32string(U"\u03C3")) << "no final-sigma context";
  EXPECT_EQ(lower(0x00DF), std::u32string(U"\u00DF"));
}

class BuiltinTokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the tokenizer to a plain static pointer, which TearDownTestSuite must
    // delete. It is static because gtest makes a new fixture object for each test. Entry 1 of the
    // built-in files has to be the tokenizer definition.
    tokenizer_ = Tokenizer::from_json(builtin_model_files()[1].content).release();
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    tokenizer_ = nullptr;
  }

  static std::vector<std::string> tokens(std::string_view text) {
    std::vector<uint32_t> ids;
    tokenizer_->encode(text, &ids);
    std::vector<std::string> out;
    // at() throws for an id outside the model's vocabulary instead of reading past its end; a
    // special token kept outside the vocabulary has no text here.
    for (uint32_t id : ids) out.push_back(tokenizer_->model().vocab().at(id));
    return out;
  }

  static Tokenizer* tokenizer_;
};

Tokenizer* BuiltinTokenizerTest::tokenizer_ = nullptr;

using Tokens = std::vector<std::string>;

TEST_F(BuiltinTokenizerTest, SpecialTokensHaveTheirFixedIds) {
  EXPECT_EQ(tokenizer_->vocab_size(), 29528u);
  EXPECT_EQ(tokenizer_->model().unk_id(), 1u);
  const char* specials[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  // id_of returns an optional, and an empty one equals no id, so a missing token fails here too.
  for (uint32_t id = 0; id < 5; ++id) EXPECT_EQ(tokenizer_->model().id_of(specials[id]), id);
}

TEST_F(BuiltinTokenizerTest, Pipeline) {
  // A word of 100 characters is still split into pieces.
  Tokens hundred_as = {"aaa"};
  // 3 + 48 * 2 + 1 = 100 letters: the first piece takes three, each of these two, and the last the
  // single letter left.
  for (int i = 0; i < 48; ++i) hundred_as.push_back("##aa");
  hundred_as.push_back("##a");

  struct Case {
    std::string text;
    Tokens want;
  };
  // Hex escapes take every hex digit that follows, so literals are broken before a `b` or `c`
  // meant as a letter. The text with a zero byte passes its length, as a plain C string would end
  // there.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\r\n ", {}},
      {"Hello, World!", {"hello", ",", "world", "!"}},
      {"Crème Brûlée", {"cr", "##eme", "br", "##ule", "##e"}},
      {"İSTANBUL", {"istanbul"}},
      {"e\xCC\x81t\xC3\xA9", {"et", "##e"}},  // combining and precomposed accents
      {"\xE6\x9D\xB1\xE4\xBA\xAC", {"\xE6\x9D\xB1", "\xE4\xBA\xAC"}},  // each ideograph alone
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},  // no-break and ideographic spaces
      {std::string("x\0y", 3) + "\x01\x7F", {"x", "##y"}},       // controls vanish inside a word
      {"ab\xFF\xFE" "cd", {"abc", "##d"}},                // ill-formed UTF-8 dropped
      {"$5+3", {"$", "5", "+", "3"}},
      {"[CLS] hi[SEP]", {"[CLS]", "hi", "[SEP]"}},
      {"[cls]", {"[", "cl", "##s", "]"}},  // special tokens match case-sensitively
      {"[[MASK]]", {"[", "[MASK]", "]"}},
      {"unaffable", {"una", "##ffa", "##ble"}},
      {std::string(100, 'a'), hundred_as},
      {std::string(101, 'a'), {"[UNK]"}},          // over 100 characters
      {"qq\xE2\xB0\xB0", {"[UNK]"}},               // an unmatchable piece spoils the word
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens(c.text), c.want) << c.text;
  }
}

TEST(TokenizerDefinitionTest, RejectsWhatItCannotFollow) {
  const std::string base(testing::kTinyTokenizerJson);
  // If the unaltered text did not load, the rejections below would prove nothing about their own
  // change.
  ASSERT_NO_THROW(Tokenizer::from_json(base));

  struct Case {
    const char* what;
    std::string json;
    const char* message;
  };
  // Replaces the first occurrence of `from` in a copy of the base. A `from` that is not there
  // makes find return npos and replace throw, so a stale pattern cannot pass unnoticed.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The repeated token still leaves the ids 0, 1 and 2, so only its text can be the reason for the
  // failure. The gap case has the ids 0, 1 and 3 for three tokens.
  const Case cases[] = {
      {"not JSON", "{", "parse error"},
      {"other model", with("\"WordPiece\"", "\"BPE\""), "\"model\" of type BPE"},
      {"other pre-tokeniser", with("BertPreTokenizer", "Whitespace"), "of type Whitespace"},
      {"truncation", with("{\"normalizer\"", "{\"truncation\":{},\"normalizer\""), "truncation"},
      {"unknown token missing", with("\"[UNK]\":0", "\"[X]\":0"), "unknown token [UNK]"},
      {"ids with a gap", with("\"##b\":2", "\"##b\":3"), "vocabulary ids"},
      {"id as text", with("\"##b\":2", "\"##b\":\"2\""), "vocabulary id of ##b is not a number"},
      {"negative id", with("\"##b\":2", "\"##b\":-2"), "vocabulary id of ##b is not a number"},
      {"id as an object", with("\"##b\":2", "\"##b\":{\"id\":2}"),
       "vocabulary id of ##b is not a number"},
      {"vocabulary as a list", with("{\"[UNK]\":0,\"a\":1,\"##b\":2}", "[\"[UNK]\",\"a\"]"),
       "\"vocab\" is not an object"},
      {"a token twice", with("\"##b\":2", "\"a\":2"), "token appears twice"},
      {"added token stripped", with("{\"normalizer\"",
                                    "{\"added_tokens\":[{\"id\":0,\"content\":\"[UNK]\","
                                    "\"lstrip\":true}],\"normalizer\""),
       "unsupported matching"},
      // An id past 32 bits would otherwise wrap to a small row number.
      {"added token id past 32 bits",
       with("{\"normalizer\"",
            "{\"added_tokens\":[{\"id\":18446744073709551615,\"content\":\"[X]\"}],"
            "\"normalizer\""),
       "below 2^32"},
  };
  for (const Case& c : cases) {
    testing::expect_failure_containing(c.what, [&] { Tokenizer::from_json(c.json); }, c.message);
  }

  // Only the model's own "vocab" is its vocabulary: one anywhere else is
  // an ordinary member.
  for (const std::string& elsewhere :
       {with("{\"normalizer\"", "{\"vocab\":{\"zz\":0},\"normalizer\""),
        with("\"pre_tokenizer\":{", "\"pre_tokenizer\":{\"vocab\":{\"zz\":0},"),
        with("\"WordPiece\",", "\"WordPiece\",\"x\":{\"vocab\":{\"zz\":0}},")}) {
    auto t = Tokenizer::from_json(elsewhere);
    // Three is the base's own count, so `zz` has neither joined the vocabulary nor replaced it.
    EXPECT_EQ(t->vocab_size(), 3u) << elsewhere;
    EXPECT_EQ(t->model().id_of("##b"), 2u) << elsewhere;
    EXPECT_FALSE(t->model().id_of("zz").has_value()) << elsewhere;
  }

  // An unset strip_accents follows lowercase.
  std::vector<uint32_t> ids;
  // The two bytes become plain `a`, id 1; had either step been skipped, the result would be the
  // unknown token, id 0.
  Tokenizer::from_json(base)->encode("\xC3\x81", &ids);  // A with acute
  EXPECT_EQ(ids, std::vector<uint32_t>{1}) << "lower-cased and its accent stripped";
  auto t = Tokenizer::from_json(with("{\"type\":\"BertNormalizer\"}",
                                     "{\"type\":\"BertNormalizer\",\"lowercase\":false}"));
  t->encode("A", &ids);
  EXPECT_EQ(ids, std::vector<uint32_t>{0}) << "A is not lower-cased to a";
  t->encode("\xC3\xA1", &ids);  // a with acute
  EXPECT_EQ(ids, std::vector<uint32_t>{0}) << "without lower-casing the accent is kept";
  // No token is `ab`, so `a` matches first with id 1 and the rest, `b`, is found as `##b`, id 2.
  t->encode("ab", &ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace vexlordb::bert
