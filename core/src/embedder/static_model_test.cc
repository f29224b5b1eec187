/*
 * Tests the embedding model from two sides. The built-in model shows the limits on characters and
 * tokens at work with a real vocabulary, so those numbers hold only for that model. Small matrices
 * written out by hand, paired with a tiny tokenizer, make the averaging and normalising checkable
 * by mental arithmetic and let each loading error be provoked alone.
 */
#include "embedder/static_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "embedder/builtin_model.h"
#include "embedder/embedder_test_util.h"

namespace vexlordb {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

using testing::expect_failure_containing;
using testing::f32_bytes;
using testing::kTinyTokenizerJson;
using testing::safetensors_file;

// Writes the tensor header by hand; the end offset is the number of values times 4 bytes. The
// caller must pass rows * cols values: 3 x 2 needs six, giving the offsets [0,24].
std::string safetensors_f32(size_t rows, size_t cols, const std::vector<float>& values) {
  return safetensors_file("{\"embeddings\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(rows) +
                              "," + std::to_string(cols) + "],\"data_offsets\":[0," +
                              std::to_string(values.size() * 4) + "]}}",
                          f32_bytes(values));
}

// Summing hundreds of equal rows in 32-bit floats rounds at about 1e-6.
void expect_near(const std::vector<float>& got, const std::vector<float>& want) {
  // ASSERT, not EXPECT: on a size mismatch the loop would read past the end of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "component " << i;
}

// The built-in model is loaded once for the whole suite and shared by its tests, which only call
// const methods on it.
class BuiltinStaticModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes to the raw static pointer, so TearDownTestSuite() must delete it.
    model_ = load_builtin_model().release();
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static std::vector<float> embed(std::string_view text) { return model_->encode(text); }

  static StaticModel* model_;
};

StaticModel* BuiltinStaticModelTest::model_ = nullptr;

TEST_F(BuiltinStaticModelTest, Shape) {
  EXPECT_EQ(model_->dim(), 64u);
  EXPECT_TRUE(model_->normalize());
  // 512 tokens times the median token length of 6 characters.
  EXPECT_EQ(model_->max_chars(), 3072u);
}

TEST_F(BuiltinStaticModelTest, TextWithoutKnownTokensIsTheZeroVector) {
  const std::vector<float> zeros(64, 0.0f);
  EXPECT_EQ(embed(""), zeros);
  EXPECT_EQ(embed(" \t\n"), zeros);
  // One character missing from the vocabulary makes its whole word unknown, so the "qq" in front
  // of it adds nothing. The unknown token spelled out in the text is dropped as well.
  EXPECT_EQ(embed("\xE2\xB0\xB0\xE2\xB0\xB0 qq\xE2\xB0\xB0 [UNK]"), zeros);
  EXPECT_EQ(embed(std::string(101, 'a')), zeros) << "a word over 100 characters is unknown";

  const std::vector<float> v = embed("hello world");
  double norm = 0;
  // Summed in double so that the check's own rounding stays far below the tolerance.
  for (float x : v) norm += double{x} * x;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
}

TEST_F(BuiltinStaticModelTest, LongTextUsesItsFirst3072CharactersAndAtMost512Tokens) {
  // 10,000 characters: nothing after character 3,072 counts.
  const std::string head = repeat("the cat sat on the mat. ", 128);  // 3,072 characters
  // 3,072 + 1,154 * 6 + 4 = 10,000 characters. The head alone yields at least 7 ids per
  // repetition, 896 in all, so the limit of 512 ids applies too.
  const std::string text = head + repeat("zebra ", 1154) + "okap";
  ASSERT_EQ(text.size(), 10000u);
  EXPECT_EQ(embed(text), embed(head));
  std::vector<uint32_t> ids;
  model_->token_ids(text, &ids);
  EXPECT_EQ(ids.size(), 512u);

  // The cut counts characters, not bytes: 3,066 two-byte characters (one
  // unknown word) leave room for exactly " zebra".
  const std::string e_acute = "\xC3\xA9";
  EXPECT_EQ(embed(repeat(e_acute, 3066) + " zebra okapi"), embed("zebra"));
  // One more leading character pushes the final "a" past the limit: 3,067 + 5 = 3,072 leaves "
  // zebr".
  EXPECT_EQ(embed(repeat(e_acute, 3067) + " zebra okapi"), embed("zebr"));

  // At most 512 ids are kept...
  expect_near(embed(repeat("a ", 512) + repeat("b ", 100)), embed("a"));
  // ...counted after the unknown ones are dropped.
  expect_near(embed(repeat("\xE2\xB0\xB0 ", 600) + repeat("hello ", 10)), embed("hello"));
}

TEST(StaticModelTest, MeanOfRowsNormalisedWhenConfigured) {
  // "ab" averages (1, 0) and (3, 4) to (2, 2). The row (9, 9) must not show up in any result:
  // averaged in, it would turn "a x" into (5, 4.5).
  const std::string weights = safetensors_f32(3, 2, {9, 9, 1, 0, 3, 4});
  auto plain = StaticModel::load(kTinyTokenizerJson, weights, "{}");
  EXPECT_FALSE(plain->normalize()) << "\"normalize\" defaults to false";
  EXPECT_EQ(plain->encode("ab"), (std::vector<float>{2.0f, 2.0f}));
  EXPECT_EQ(plain->encode("a x"), (std::vector<float>{1.0f, 0.0f})) << "unknown x dropped";

  auto normalized = StaticModel::load(kTinyTokenizerJson, weights, R"({"normalize": true})");
  const std::vector<float> v = normalized->encode("ab");
  // (2, 2) has the norm sqrt(8), and 2 / sqrt(8) = sqrt(0.5).
  EXPECT_FLOAT_EQ(v[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(v[1], std::sqrt(0.5f));
  // Normalising must leave the zero vector as it is, not turn it into NaN.
  EXPECT_EQ(normalized->encode("x"), (std::vector<float>{0.0f, 0.0f}));
}

TEST(StaticModelTest, RejectsFilesThatDoNotFit) {
  struct Case {
    const char* what;
    std::string safetensors;
    std::string config;
    const char* message;
  };
  // Each case breaks one thing and keeps the rest valid, so the message shows which check fired.
  // The one-dimensional tensor, for instance, has offsets that match its 24 bytes and fails on its
  // rank.
  const Case cases[] = {
      {"too few rows", safetensors_f32(2, 2, {1, 2, 3, 4}), "{}", "2 rows for a vocabulary of 3"},
      {"no embeddings tensor", safetensors_file("{}", ""), "{}", "no tensor \"embeddings\""},
      {"one dimension",
       safetensors_file(R"({"embeddings":{"dtype":"F32","shape":[6],"data_offsets":[0,24]}})",
                        f32_bytes({1, 2, 3, 4, 5, 6})),
       "{}", "must be a 2-D F32"},
      {"config not JSON", safetensors_f32(3, 2, {1, 2, 3, 4, 5, 6}), "nope", "config"},
      {"normalize not a boolean", safetensors_f32(3, 2, {1, 2, 3, 4, 5, 6}),
       R"({"normalize": "yes"})", "\"normalize\" is not a boolean"},
  };
  for (const Case& c : cases) {
    expect_failure_containing(
        c.what, [&] { StaticModel::load(kTinyTokenizerJson, c.safetensors, c.config); }, c.message);
  }
}

}  // namespace
}  // namespace vexlordb
