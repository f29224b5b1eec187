// Encryption at rest: AES-256-GCM over a 32-byte data key (DEK).
//
// Byte form of an encrypted value: a 12-byte nonce, the ciphertext (as long
// as the plaintext) and the 16-byte tag; no associated data. Every nonce is
// fresh from the CSPRNG (OpenSSL's DRBG, which reseeds in a forked child), so
// no two encryptions under one key share a nonce, across threads and forks.
// Text form: base64 (base/base64.h) of the byte form of the UTF-8 bytes.
//
// The master key only wraps the DEK (wrap_dek / unwrap_dek); the DEK is used
// for every stored value.

#ifndef VEXLORDB_BASE_ENCRYPTION_H_
#define VEXLORDB_BASE_ENCRYPTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlordb {

// 32 bytes of key material. Every copy wipes its bytes when destroyed.
class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  // Copies `bytes`; throws Encryption unless there are exactly 32.
  static SecretKey from_bytes(std::span<const uint8_t> bytes);

  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

 private:
  SecretKey() = default;

  std::array<uint8_t, kSize> bytes_{};
};

// The cipher over one key. Immutable; safe to use from any thread at once.
class EncryptionProvider {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kOverhead = kNonceSize + kTagSize;

  static EncryptionProvider from_dek(const SecretKey& dek) { return EncryptionProvider(dek); }

  // The byte form (plaintext length + 28 bytes). Throws Encryption("encrypt
  // failed") when the cipher refuses (inputs of 2 GiB and more).
  std::vector<uint8_t> encrypt_bytes(std::span<const uint8_t> plaintext) const;

  // The plaintext of a byte form. Throws Encryption("ciphertext too short")
  // below 12 bytes and Encryption("decrypt failed (wrong key?)") when the
  // value does not authenticate under this key (including a tag cut short).
  std::vector<uint8_t> decrypt_bytes(std::span<const uint8_t> stored) const;

  // The text form of `text`.
  std::string encrypt_string(std::string_view text) const;

  // The text of a text form. Throws Encryption("base64 decode: ...") for
  // text that is not base64, the errors of decrypt_bytes, and
  // Encryption("invalid UTF-8: ...") for a plaintext that is not UTF-8.
  std::string decrypt_string(std::string_view stored) const;

  // The keyed form of `text`, for a column that equality lookups and
  // unique indexes search: kKeyedFormPrefix and the 64 lower-case hex
  // digits of HMAC-SHA256 of the text under a key derived from this key.
  // The form is deterministic, so a lookup computes it and compares; it
  // cannot be turned back into the text, and without the key nobody can
  // test a guessed text against it.
  std::string keyed_form(std::string_view text) const;
  static constexpr std::string_view kKeyedFormPrefix = "k1:";

 private:
  explicit EncryptionProvider(const SecretKey& key);

  SecretKey key_;
  SecretKey keyed_form_key_;  // derived from key_; used only by keyed_form
};

// A new random 32-byte key.
SecretKey generate_key();

// The DEK encrypted under the master key: its 60-byte byte form.
std::vector<uint8_t> wrap_dek(const SecretKey& master_key, const SecretKey& dek);

// The DEK from its wrapped form. Errors of decrypt_bytes pass through (a
// wrong master key gives "decrypt failed (wrong key?)"); a plaintext of any
// length but 32 throws Encryption("DEK wrong length: expected 32, got N").
SecretKey unwrap_dek(const SecretKey& master_key, std::span<const uint8_t> wrapped);

// The engine's helpers for stored values. `provider` is the engine's
// provider, or null when the database is not encrypted; then each helper
// returns a copy of its input.
std::string encrypt_text(const EncryptionProvider* provider, std::string_view text);
std::string decrypt_text(const EncryptionProvider* provider, std::string_view stored);
// Whether `stored` has the shape of a text form: padded base64 (the
// standard alphabet, "=" only as the last one or two symbols) of at least
// 40 symbols, the length of the text form of an empty plaintext.
bool has_text_form_shape(std::string_view stored);
// The value of a field that was first stored plain and is sealed now: a
// value of the text form's shape is a sealed one and is opened (its errors,
// those of decrypt_string, pass through: such a value that does not open is
// damaged); any other value was stored before the field was sealed, or by
// a writer that leaves it plain, and is returned as stored. The form has
// no marker, so a plain value that happens to have that shape reads as
// sealed. Without a provider, the value as stored.
std::string decrypt_sealed_or_plain(const EncryptionProvider* provider, std::string stored);
// The same for optional values: none stays none.
std::optional<std::string> decrypt_sealed_or_plain(const EncryptionProvider* provider,
                                                   std::optional<std::string> stored);
std::optional<std::string> encrypt_opt_text(const EncryptionProvider* provider,
                                            const std::optional<std::string>& text);
// The keyed form of `text` when `provider` is set, else the text itself.
std::string keyed_text(const EncryptionProvider* provider, std::string_view text);
std::vector<uint8_t> encrypt_embedding(const EncryptionProvider* provider,
                                       std::span<const uint8_t> bytes);
std::vector<uint8_t> decrypt_embedding(const EncryptionProvider* provider,
                                       std::span<const uint8_t> stored);
// The vector of a stored embedding blob of either tier: opened first when
// `provider` is set, then decompressed when it is the cold form (a zstd
// frame), else read as little-endian floats (base/compression.h). Throws
// Encryption (a value that does not open) and Database (a damaged cold
// frame).
std::vector<float> decode_stored_embedding(const EncryptionProvider* provider,
                                           std::span<const uint8_t> stored);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_ENCRYPTION_H_
