/*
 * Exercises the embedding encodings, from plain little-endian floats to zstd frames, and the hex
 * helpers. Valid input is checked by round trips, with float vectors compared through their bit
 * patterns where the exact encoding matters. Damaged or oversized frames go through one helper
 * that expects a single error kind and message. The damage cases all derive from one good frame or
 * from hand-written bytes, so each shows a different way for decoding to stop.
 */
#include "base/compression.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/error.h"

namespace vexlordb {
namespace {

using Bytes = std::vector<uint8_t>;

// Bit patterns are compared because float equality would fail for a NaN that was kept exactly and
// would pass for -0.0f turned into 0.0f.
std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

// The fixed seed gives the same vector on every run, so a failure can be repeated.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

void expect_decompression_fails(const Bytes& input, const char* what) {
  try {
    decompress_embedding(input);
    ADD_FAILURE() << what << ": no error";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database) << what;
    EXPECT_STREQ(e.what(), "database error: zstd decompression failed") << what;
  }
}

TEST(EmbeddingBytesTest, LittleEndianFloats) {
  std::vector<float> v = {1.0f, -2.5f};
  Bytes bytes = serialize_f32(v);
  // 1.0f is 0x3f800000 and -2.5f is 0xc0200000, each stored lowest byte first.
  EXPECT_EQ(bytes, (Bytes{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  EXPECT_EQ(deserialize_f32(bytes), v);
  EXPECT_TRUE(serialize_f32({}).empty());
}

TEST(EmbeddingBytesTest, TrailingBytesAreIgnored) {
  struct Case {
    size_t length;
    size_t floats;
  };
  // The float count is the length divided by 4, rounded down: 11 bytes give 2 floats and leave 3
  // bytes unused.
  for (Case c : {Case{0, 0}, Case{3, 0}, Case{4, 1}, Case{9, 2}, Case{11, 2}, Case{12, 3}}) {
    Bytes bytes(c.length, 0x41);
    EXPECT_EQ(deserialize_f32(bytes).size(), c.floats) << c.length << " bytes";
  }
}

TEST(EmbeddingBytesTest, SpecialValuesKeepTheirBits) {
  std::vector<float> v = {-0.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::bit_cast<float>(uint32_t{0x7fc00001}),  // NaN with payload
                          std::numeric_limits<float>::denorm_min()};
  EXPECT_EQ(bits_of(deserialize_f32(serialize_f32(v))), bits_of(v));
  EXPECT_EQ(bits_of(decompress_embedding(compress_embedding(v))), bits_of(v));
}

TEST(ColdEmbeddingTest, RoundTripsAndIsRecognised) {
  // The empty vector matters here: it still becomes a complete frame, so it is recognised as cold
  // and decodes to no floats.
  const std::vector<std::vector<float>> vectors = {
      {}, {-0.0f}, {1.0f, -2.5f}, random_floats(384, 1), std::vector<float>(4096, 0.25f)};
  for (const auto& v : vectors) {
    Bytes cold = compress_embedding(v);
    EXPECT_TRUE(is_zstd_frame(cold)) << v.size();
    EXPECT_EQ(bits_of(decompress_embedding(cold)), bits_of(v)) << v.size();
  }
}

// The decoder keeps going while input remains, so a second frame's bytes are appended to the
// first's before the floats are formed.
TEST(ColdEmbeddingTest, ConcatenatedFramesDecodeInOrder) {
  Bytes both = compress_embedding(std::vector<float>{1.0f, 2.0f});
  Bytes second = compress_embedding(std::vector<float>{3.0f});
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(decompress_embedding(both), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

// Only the first four bytes decide, in order; the bare magic counts as cold although it is no
// complete frame and fails to decode below.
TEST(ColdEmbeddingTest, FrameMagicDetection) {
  struct Case {
    Bytes bytes;
    bool cold;
  };
  const Case cases[] = {
      {{}, false},
      {{0x28, 0xb5, 0x2f}, false},  // too short
      {{0x28, 0xb5, 0x2f, 0xfd}, true},
      {{0x28, 0xb5, 0x2f, 0xfd, 0x00}, true},
      {{0x00, 0x00, 0x80, 0x3f}, false},
      {{0xfd, 0x2f, 0xb5, 0x28}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_zstd_frame(c.bytes), c.cold) << c.bytes.size();
}

TEST(ColdEmbeddingTest, DamagedFramesAreErrors) {
  Bytes good = compress_embedding(random_floats(64, 2));
  // Dropping one byte cuts into the checksum at the end of the frame, so all the content is
  // present and only the frame's completion is missing.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes header_only(good.begin(), good.begin() + 6);
  Bytes trailing_garbage = good;
  trailing_garbage.push_back(0x00);
  expect_decompression_fails({}, "empty");
  expect_decompression_fails(serialize_f32(std::vector<float>{1.0f, 2.0f}), "plain bytes");
  expect_decompression_fails({0x28, 0xb5, 0x2f, 0xfd}, "magic only");
  expect_decompression_fails({0x28, 0xb5, 0x2f, 0xfd, 0xff, 0xff, 0xff, 0xff}, "bad header");
  expect_decompression_fails(truncated, "truncated");
  expect_decompression_fails(header_only, "header only");
  // The extra byte is taken as the start of another frame, which the input then ends without
  // completing.
  expect_decompression_fails(trailing_garbage, "trailing byte");
  // The frame carries a checksum, so a flipped bit never yields a different
  // vector: it is an error, or (for the header's unused bit) harmless.
  const std::vector<uint32_t> original = bits_of(decompress_embedding(good));
  size_t detected = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = good;
      damaged[i] ^= static_cast<uint8_t>(1 << bit);
      try {
        EXPECT_EQ(bits_of(decompress_embedding(damaged)), original)
            << "flip at byte " << i << " bit " << bit;
      } catch (const VexlorDbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Database);
        ++detected;
      }
    }
  }
  // Every bit is flipped once, giving good.size() * 8 trials; at most eight of them may decode to
  // the original vector instead of raising an error.
  EXPECT_GE(detected, good.size() * 8 - 8);
}

TEST(ColdEmbeddingTest, OversizedOutputIsRefusedNotAllocated) {
  // A valid frame that expands beyond the bound (a damaged blob could claim
  // the same) is refused.
  std::vector<float> huge(kMaxDecompressedEmbeddingBytes / 4 + 1, 0.0f);
  Bytes bomb = compress_embedding(huge);
  // The compressed input must stay small, so that the refusal comes from the decoded size and not
  // from the size of the blob.
  ASSERT_LT(bomb.size(), 4096u);
  expect_decompression_fails(bomb, "oversized");
  // Exactly at the bound is accepted, since the decoder refuses only sizes greater than it.
  std::vector<float> at_limit(kMaxDecompressedEmbeddingBytes / 4, 0.0f);
  EXPECT_EQ(decompress_embedding(compress_embedding(at_limit)).size(), at_limit.size());
}

TEST(HexTest, EncodesLowercase) {
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0a, 0xff}), "000aff");
  EXPECT_EQ(hex_lower(Bytes{}), "");
  EXPECT_EQ(hex_lower(Bytes{0x12, 0x34, 0xab, 0xcd}), "1234abcd");
}

TEST(HexTest, DecodesBothCasesAndRefusesMalformedText) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"000AFF", Bytes{0x00, 0x0a, 0xff}},
      {"000aff", Bytes{0x00, 0x0a, 0xff}},
      {"", Bytes{}},
      {"aBcD", Bytes{0xab, 0xcd}},
      {"abc", std::nullopt},      // odd length
      {"zz", std::nullopt},       // not digits
      {"0g", std::nullopt},
      {" 0", std::nullopt},
      {"0x00", std::nullopt},
      {"\xc3\xa9", std::nullopt},  // non-ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
  // All 256 byte values pass through both directions, covering every pair of digits.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_lower(all)), all);
}

}  // namespace
}  // namespace vexlordb
