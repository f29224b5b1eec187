#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace vexlordb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 70; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), data) << n;
  }
}

TEST(Base64Test, RefusesNonCanonicalText) {
  const char* cases[] = {
      "Zg",          // unpadded
      "Zg=",         // short padding
      "Zm9vY",       // length not a multiple of 4
      "Zh==",        // leftover bits of the last symbol not zero
      "Zm9=",        // same with one padding symbol
      "Z===",        // three padding symbols
      "====",        // padding only
      "Zg==Zg==",    // padding before the end
      "Zm=v",        // padding inside a quad
      "Zm9v\n",      // line break
      "Zm 9",        // space
      "Zm9-",        // URL-safe alphabet
      "Zm9_",        // URL-safe alphabet
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : cases) {
    std::string error;
    EXPECT_FALSE(base64_decode(text, &error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
}  // namespace vexlordb
