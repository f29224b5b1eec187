// Helpers for the embedder's tests only (header-only).

#ifndef VEXLORDB_EMBEDDER_EMBEDDER_TEST_UTIL_H_
#define VEXLORDB_EMBEDDER_EMBEDDER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::testing {

// A tokenizer.json with the BERT normaliser and pre-tokeniser and a
// WordPiece vocabulary of three tokens: "[UNK]" 0, "a" 1, "##b" 2.
inline constexpr std::string_view kTinyTokenizerJson = R"({"normalizer":{"type":"BertNormalizer"},
  "pre_tokenizer":{"type":"BertPreTokenizer"},
  "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",
           "max_input_chars_per_word":100,"vocab":{"[UNK]":0,"a":1,"##b":2}}})";

// A safetensors file: the header's length (8 bytes, little-endian), the
// header, then the data.
inline std::string safetensors_file(std::string_view header, std::string_view data) {
  std::string out(8, '\0');
  const uint64_t len = header.size();
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(len >> (8 * i));
  out.append(header);
  out.append(data);
  return out;
}

// The bytes of `values` as the host stores them (little-endian F32 data).
inline std::string f32_bytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Expects `call` to throw std::runtime_error whose text contains `message`;
// `what` names the case in failure messages.
template <typename F>
void expect_failure_containing(std::string_view what, F&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << what << ": accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string_view(e.what()).find(message), std::string_view::npos)
        << what << ": " << e.what();
  }
}

}  // namespace vexlordb::testing

#endif  // VEXLORDB_EMBEDDER_EMBEDDER_TEST_UTIL_H_
