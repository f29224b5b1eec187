/*
 * Checks the base64 pair from three sides: known texts in both directions, round trips over random
 * bytes, and refused texts with their exact error messages. Decoded results are compared as
 * optionals, so an unexpected refusal fails the comparison too.
 */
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
  // The 24 bits regroup to 62, 63, 62, 63, which exercises the last two symbols of the alphabet.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(Base64Test, RoundTripsEveryLength) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  // Covers each remainder modulo 3, hence zero, one and two padding symbols; n = 4 gives (4 + 2) /
  // 3 * 4 = 8 characters.
  for (size_t n = 0; n <= 70; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), data) << n;
  }
}

TEST(Base64Test, RefusesNonCanonicalText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The offsets follow from the decoder setting aside at most two trailing "=": "Zg==Zg==" leaves
  // six symbols, and the scan stops at the "=" at offset 2. In "Zh==" the h stands for 33, binary
  // 100001, whose low four bits are not zero.
  const Case cases[] = {
      {"Zg", "invalid length 2 (not a multiple of 4)"},     // unpadded
      {"Zg=", "invalid length 3 (not a multiple of 4)"},    // short padding
      {"Zm9vY", "invalid length 5 (not a multiple of 4)"},  // length not a multiple of 4
      // leftover bits of the last symbol not zero
      {"Zh==", "invalid last symbol 0x68 at offset 1 (nonzero trailing bits)"},
      {"Zm9=", "invalid last symbol 0x39 at offset 2 (nonzero trailing bits)"},
      {"Z===", "invalid padding at offset 1"},                 // three padding symbols
      {"====", "invalid padding at offset 0"},                 // padding only
      {"Zg==Zg==", "invalid padding at offset 2"},             // padding before the end
      {"Zm=v", "invalid padding at offset 2"},                 // padding inside a quad
      {"Zm9v\n", "invalid length 5 (not a multiple of 4)"},   // line break
      {"Zm 9", "invalid symbol 0x20 at offset 2"},             // space
      {"Zm9-", "invalid symbol 0x2d at offset 3"},             // URL-safe alphabet
      {"Zm9_", "invalid symbol 0x5f at offset 3"},             // URL-safe alphabet
      {"Zm\xc3\xa9", "invalid symbol 0xc3 at offset 2"},      // non-ASCII
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(base64_decode(c.text, &error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_FALSE(base64_decode(c.text).has_value()) << c.text;  // no error text wanted
  }
}

}  // namespace
}  // namespace vexlordb
