/*
 * Tests parse_safetensors on files built in memory, one well-formed and a table of malformed ones.
 * The expected message fragments tie each malformed file to a particular check, so the order of
 * checks in the parser matters here too.
 */
#include "embedder/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/strings.h"
#include "embedder/embedder_test_util.h"

namespace vexlordb {
namespace {

using testing::expect_failure_containing;
using testing::f32_bytes;
using testing::safetensors_file;

// Six floats make the 24 bytes that shape [2,3] calls for; a size of 1 shows that the metadata
// entry yields no tensor.
TEST(SafetensorsTest, ReadsTensorsAndSkipsMetadata) {
  const std::string file = safetensors_file(
      R"({"__metadata__":{"format":"np"},"m":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})",
      f32_bytes({1, 2, 3, 4, 5, 6}));
  const auto tensors = parse_safetensors(file);
  ASSERT_EQ(tensors.size(), 1u);
  const TensorView& m = tensors.at("m");
  EXPECT_EQ(m.dtype, "F32");
  EXPECT_EQ(m.shape, (std::vector<uint64_t>{2, 3}));
  ASSERT_EQ(m.data.size(), 24u);
  float last;
  // Offset 20 is the sixth float (5 * 4 bytes). memcpy is used because the view may start at an
  // address not aligned for float.
  std::memcpy(&last, m.data.data() + 20, 4);
  EXPECT_EQ(last, 6.0f);
}

TEST(SafetensorsTest, RejectsMalformedFiles) {
  const std::string data(24, '\0');
  // A file of one tensor "m" over the 24 data bytes.
  auto one_tensor = [&](std::string_view dtype, std::string_view shape, std::string_view offsets) {
    // The arguments are spliced in as raw JSON, so a string dtype must bring its own quotes; this
    // is what lets a row pass the number 7 instead.
    return safetensors_file(str_cat(R"({"m":{"dtype":)", dtype, R"(,"shape":)", shape,
                                    R"(,"data_offsets":)", offsets, "}}"),
                            data);
  };
  struct Case {
    const char* what;
    std::string file;
    const char* message;
  };
  std::string past_end = safetensors_file("{}", "");
  // Raises the declared length from 2 to 10 while only 2 bytes follow it.
  past_end[0] = 10;
  std::string huge_len = safetensors_file("{}", "");
  // Byte 6 counts in units of 2^48, so the declared length becomes 2^48 + 2. It also runs past the
  // end of the file, so the row passes only while the limit is checked first.
  huge_len[6] = 1;
  // Apart from its intended fault, a row should get through the earlier checks. For example, shape
  // [7] agrees with offsets [0,28], leaving only the 24-byte data bound to fail, while shape [2,2]
  // needs 16 bytes against a valid range of 24.
  const Case cases[] = {
      {"shorter than 8 bytes", std::string("\x02\0\0", 3), "shorter"},
      {"header past the end", past_end, "beyond the end"},
      // A header is not parsed above the format's limit of 100 MB.
      {"header over the limit", huge_len, "larger than the limit"},
      {"header not JSON", safetensors_file("{nope", data), "parse error"},
      {"header not an object", safetensors_file("[1]", data), "not a JSON object"},
      {"fields missing", safetensors_file(R"({"m":{"dtype":"F32","shape":[6]}})", data),
       "lacks dtype, shape or data_offsets"},
      {"dtype not a string", one_tensor("7", "[6]", "[0,24]"), "dtype is not a string"},
      {"unknown dtype", one_tensor(R"("Q7")", "[6]", "[0,24]"), "unknown dtype"},
      {"shape not an array", one_tensor(R"("F32")", "6", "[0,24]"), "shape is not an array"},
      {"offsets not a pair", one_tensor(R"("F32")", "[6]", "[24]"), "data_offsets is not a pair"},
      {"offsets past the data", one_tensor(R"("F32")", "[7]", "[0,28]"), "outside"},
      {"offsets reversed", one_tensor(R"("F32")", "[0]", "[24,0]"), "outside"},
      {"size not matching the shape", one_tensor(R"("F32")", "[2,2]", "[0,24]"), "do not match"},
      {"negative dimension", one_tensor(R"("F32")", "[-6]", "[0,24]"), "unsigned"},
      {"shape overflowing 64 bits", one_tensor(R"("F32")", "[4294967296,4294967296,4]", "[0,24]"),
       "do not match"},
  };
  for (const Case& c : cases) {
    expect_failure_containing(c.what, [&] { parse_safetensors(c.file); }, c.message);
  }
}

}  // namespace
}  // namespace vexlordb
