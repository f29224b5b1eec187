#include "embedder/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "embedder/embedder_test_util.h"

namespace vexlordb {
namespace {

using testing::expect_failure_containing;
using testing::f32_bytes;
using testing::safetensors_file;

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
  std::memcpy(&last, m.data.data() + 20, 4);
  EXPECT_EQ(last, 6.0f);
}

TEST(SafetensorsTest, RejectsMalformedFiles) {
  const std::string data(24, '\0');
  struct Case {
    const char* what;
    std::string file;
    const char* message;
  };
  std::string huge_len = safetensors_file("{}", "");
  huge_len[6] = 1;
  const Case cases[] = {
      {"shorter than 8 bytes", std::string("\x02\0\0", 3), "shorter"},
      {"header past the end", huge_len, "beyond the end"},
      {"header not JSON", safetensors_file("{nope", data), "parse error"},
      {"header not an object", safetensors_file("[1]", data), "not a JSON object"},
      {"unknown dtype",
       safetensors_file(R"({"m":{"dtype":"Q7","shape":[6],"data_offsets":[0,24]}})", data),
       "unknown dtype"},
      {"offsets past the data",
       safetensors_file(R"({"m":{"dtype":"F32","shape":[7],"data_offsets":[0,28]}})", data),
       "outside"},
      {"size not matching the shape",
       safetensors_file(R"({"m":{"dtype":"F32","shape":[2,2],"data_offsets":[0,24]}})", data),
       "do not match"},
      {"negative dimension",
       safetensors_file(R"({"m":{"dtype":"F32","shape":[-6],"data_offsets":[0,24]}})", data),
       "unsigned"},
      {"shape overflowing 64 bits",
       safetensors_file(
           R"({"m":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,24]}})",
           data),
       "do not match"},
  };
  for (const Case& c : cases) {
    expect_failure_containing(c.what, [&] { parse_safetensors(c.file); }, c.message);
  }
}

}  // namespace
}  // namespace vexlordb
