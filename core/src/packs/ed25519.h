// Ed25519 keys and signatures of pack publishers (RFC 8032, no pre-hashing,
// no context), through OpenSSL.
//
// Keys and signatures travel as hexadecimal text: 64 digits for a 32-byte
// secret key (the RFC's private key seed) or public key, 128 for a 64-byte
// signature. Output is lower case; input may use either case.
//
// Secret keys: a secret key's bytes live only in a SecretSeed, which wipes
// them when it goes away, and in OpenSSL's key object, which wipes them when
// freed. No error text or log line ever carries a secret key or a part of
// it: the refusals below are fixed texts.

#ifndef VEXLORDB_PACKS_ED25519_H_
#define VEXLORDB_PACKS_ED25519_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlordb::packs {

// A text that holds secret material (a secret key's hex) and wipes its
// characters when it goes away. Not copyable.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&&) = delete;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// The 32 bytes of a secret key, wiped on destruction.
class SecretSeed {
 public:
  static constexpr size_t kSize = 32;

  // The seed of a hex text; none unless it is exactly 64 hex digits.
  static std::optional<SecretSeed> from_hex(std::string_view hex);
  // A seed from the operating system's random source.
  static SecretSeed random();

  SecretSeed(const SecretSeed& other) = default;
  SecretSeed& operator=(const SecretSeed& other) = default;
  ~SecretSeed();

  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

 private:
  SecretSeed() = default;
  std::array<uint8_t, kSize> bytes_{};
};

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The public key of a seed.
PublicKey public_key_of(const SecretSeed& seed);
// The signature of `data` under a seed.
Signature sign(const SecretSeed& seed, std::span<const uint8_t> data);
// Standard RFC 8032 verification (small-order keys are not refused).
bool verify(const PublicKey& key, std::span<const uint8_t> data, const Signature& signature);

// Why 32 bytes are not the encoding of a point of the curve (a y coordinate
// not below the field prime, or one with no matching x), or none when they
// are.
std::optional<std::string> point_decoding_fault(const PublicKey& key);

// Exactly `N` bytes of hex text; none otherwise (odd length, a character
// that is no hex digit, or another byte count).
template <size_t N>
std::optional<std::array<uint8_t, N>> fixed_hex(std::string_view hex);

// The operations of the publisher helpers, with their refusals
// (InvalidInput).
struct KeyPair {
  SecretText secret_hex;
  std::string public_hex;
};
KeyPair generate_pack_keypair();
std::string pubkey_of(std::string_view secret_key_hex);
std::string sign_bytes(std::string_view secret_key_hex, std::span<const uint8_t> data);
bool verify_bytes(std::string_view pubkey_hex, std::span<const uint8_t> data,
                  std::string_view signature_hex);

}  // namespace vexlordb::packs

#endif  // VEXLORDB_PACKS_ED25519_H_
