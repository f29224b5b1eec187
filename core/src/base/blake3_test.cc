/*
 * Ties the one-shot blake3_hex to outside references, two fixed digests and the Python blake3
 * package, and then uses it as the expected value for the incremental hasher. The split and
 * repeated-finalize tests therefore show agreement with blake3_hex, and rely on the first two
 * tests for its correctness.
 */
#include "base/blake3.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "base/test_util.h"

namespace vexlordb {
namespace {

// Input of the reference test vectors: byte i is i % 251.
std::string pattern(size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The lengths sit on and beside the 64-byte block and 1024-byte chunk boundaries; 3073 is three
// full chunks plus one byte, and 1 << 20 is 1024 chunks.
const std::vector<size_t> kLengths = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073,
                                      65536, 1 << 20};

TEST(Blake3Test, KnownDigests) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3Test, MatchesReferencePackageOnAllLengths) {
  std::ostringstream lens;
  for (size_t len : kLengths) lens << len << "\n";
  std::string ref = testing::run_python(
      "import sys, blake3\n"
      "for line in sys.stdin:\n"
      "    n = int(line)\n"
      "    print(blake3.blake3(bytes(i % 251 for i in range(n))).hexdigest())\n",
      lens.str());
  std::istringstream lines(ref);
  for (size_t len : kLengths) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(blake3_hex(pattern(len)), expected) << "length " << len;
  }
}

TEST(Blake3Test, SplitFeedsGiveTheWholeDigest) {
  const std::string data = pattern(1 << 20);
  const std::string whole = blake3_hex(data);
  for (size_t piece : {1, 7, 64, 1000, 1024, 4097}) {
    Blake3Hasher h;
    for (size_t at = 0; at < data.size(); at += piece) {
      // substr clamps the last piece: with pieces of 7, the final update gets 4 bytes.
      h.update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(h.finalize_hex(), whole) << "piece " << piece;
  }
}

TEST(Blake3Test, FinalizeLeavesTheHasherUsable) {
  Blake3Hasher h;
  h.update("ab");
  EXPECT_EQ(h.finalize_hex(), blake3_hex("ab"));
  h.update("c");
  EXPECT_EQ(h.finalize_hex(), blake3_hex("abc"));
}

}  // namespace
}  // namespace vexlordb
