/*
 * Exercises key derivation, signing and verification through their hex-string interface, and point
 * decoding on raw key bytes. Three of the five tests draw on one table of published vectors, whose
 * first entry also serves as the well-formed base that malformed inputs are cut from. Refusals are
 * compared by their full text, so rewording an error message breaks these tests.
 */
#include "packs/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/compression.h"
#include "base/error.h"

namespace vexlordb::packs {
namespace {

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  // Hex in lower case: the tests compare these strings with the functions' output by exact
  // equality.
  const char* secret;
  const char* pub;
  const char* message;
  const char* signature;
};
constexpr Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The decoded result is dereferenced unchecked, so `hex` must be well-formed; only the table's
// literals are passed.
std::vector<uint8_t> bytes_of(const char* hex) { return *hex_decode(hex); }

std::string upper(std::string s) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs `fn` and returns the message of the error it throws. The placeholder turns a missing throw
// into a readable mismatch; an exception of another type passes through and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const VexlorDbError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : kRfc8032) {
    const std::vector<uint8_t> message = bytes_of(v.message);
    EXPECT_EQ(pubkey_of(v.secret), v.pub);
    EXPECT_EQ(pubkey_of(upper(v.secret)), v.pub);  // either case in, lower case out
    EXPECT_EQ(sign_bytes(v.secret, message), v.signature);
    EXPECT_TRUE(verify_bytes(v.pub, message, v.signature));
    EXPECT_TRUE(verify_bytes(upper(v.pub), message, upper(v.signature)));
    // One appended zero byte makes a different message, so the same signature must no longer
    // verify.
    std::vector<uint8_t> other = message;
    other.push_back(0);
    EXPECT_FALSE(verify_bytes(v.pub, other, v.signature));
  }
}

TEST(Ed25519, GeneratedPairsRoundTrip) {
  const KeyPair a = generate_pack_keypair();
  const KeyPair b = generate_pack_keypair();
  EXPECT_NE(a.public_hex, b.public_hex);
  EXPECT_EQ(a.secret_hex.view().size(), 64u);
  EXPECT_EQ(pubkey_of(a.secret_hex.view()), a.public_hex);
  const std::vector<uint8_t> data = {1, 2, 3};
  const std::string signature = sign_bytes(a.secret_hex.view(), data);
  EXPECT_TRUE(verify_bytes(a.public_hex, data, signature));
  // The key of `b` is well-formed but not the signer's: the answer is false, not an error.
  EXPECT_FALSE(verify_bytes(b.public_hex, data, signature));
}

TEST(Ed25519, RefusesMalformedKeysAndSignaturesWithFixedTexts) {
  const Vector& v = kRfc8032[0];
  // 62 digits still decode to 31 whole bytes, so only the length is wrong here.
  const std::string bad_secret = std::string(v.secret).substr(0, 62);
  const std::string secret_text = "invalid input: secret key must be 64 hex chars (32 bytes)";
  EXPECT_EQ(error_of([&] { pubkey_of(bad_secret); }), secret_text);
  // Here the length is right and the first character is not a hex digit; both mistakes share one
  // text.
  EXPECT_EQ(error_of([&] { sign_bytes(std::string(v.secret).replace(0, 1, "g"), {}); }),
            secret_text);
  // The key is checked first, then the signature.
  EXPECT_EQ(error_of([&] { verify_bytes(std::string(v.pub).substr(0, 62), {}, "zz"); }),
            "invalid input: public key must be 64 hex chars (32 bytes)");
  // 126 digits, or 63 bytes, with a good key, so the signature check is the one reached.
  EXPECT_EQ(error_of([&] { verify_bytes(v.pub, {}, std::string(v.signature).substr(0, 126)); }),
            "invalid input: signature must be 128 hex chars (64 bytes)");
  EXPECT_EQ(error_of([&] { verify_bytes(std::string(v.pub) + "0", {}, v.signature); }),
            "invalid input: public key must be 64 hex chars (32 bytes)");
}

TEST(Ed25519, PointDecodingFollowsTheRfc) {
  for (const Vector& v : kRfc8032) EXPECT_FALSE(point_decoding_fault(*fixed_hex<32>(v.pub)));
  // y = 2^255 - 1 is not below the prime.
  PublicKey big{};
  // The encoding is little-endian: the last byte holds the top bits, and 0x7f there leaves the
  // sign bit of x clear.
  big.fill(0xff);
  big[31] = 0x7f;
  EXPECT_EQ(point_decoding_fault(big), "the y coordinate is not below the field prime");
  // y = 1 is the neutral point (x = 0); with the sign bit set it is refused.
  PublicKey one{};
  one[0] = 1;
  EXPECT_FALSE(point_decoding_fault(one));
  one[31] = 0x80;
  EXPECT_EQ(point_decoding_fault(one), "the x coordinate is zero but its sign bit is set");
  // Some small y have no x: about half of all y values.
  int without_x = 0;
  // Tries 38 values, so around 19 failures are expected; the bound of 5 is deliberately loose.
  for (uint8_t y = 2; y < 40; ++y) {
    PublicKey key{};
    key[0] = y;
    if (point_decoding_fault(key)) ++without_x;
  }
  EXPECT_GT(without_x, 5);
  EXPECT_EQ(error_of([&] { verify_bytes(hex_lower(big), {}, kRfc8032[0].signature); }),
            "invalid input: invalid Ed25519 key: the y coordinate is not below the field prime");
}

TEST(Ed25519, SecretsAreWipedWhenMovedFrom) {
  SecretText a(std::string(64, 'a'));
  SecretText b(std::move(a));
  EXPECT_EQ(b.view(), std::string(64, 'a'));
  // A moved-from std::string is only promised to be valid, not empty, so SecretText has to
  // guarantee this itself.
  EXPECT_TRUE(a.view().empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

}  // namespace
}  // namespace vexlordb::packs
