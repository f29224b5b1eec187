/*
 * Seals byte strings with AES-256-GCM and builds the text, key-wrapping and embedding forms on top
 * of that. Everything sealed goes through encrypt_with and decrypt_with, which share one layout:
 * nonce, ciphertext, tag. Text is additionally base64 encoded, while embeddings stay binary. A
 * separate keyed form, an HMAC under a derived key, gives equal texts equal results, which the
 * randomly nonced encryption does not. The free functions accept a null provider, meaning no
 * encryption, and then pass values through unchanged or only decode them.
 */
#include "base/encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/base64.h"
#include "base/compression.h"
#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace vexlordb {

namespace {

// Shared by a wrong key, altered bytes and a missing tag, which decrypt_with does not tell apart.
constexpr std::string_view kDecryptFailed = "decrypt failed (wrong key?)";

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Fetched once; an EVP_CIPHER is immutable and shared between threads.
const EVP_CIPHER* aes_256_gcm() {
  // Initialisation of a function static is thread-safe and happens once, so a failed fetch is also
  // remembered as null and every later operation fails.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A context keyed for one operation, or null when OpenSSL refuses.
CipherCtx keyed_context(const SecretKey& key, const uint8_t* nonce, bool encrypt) {
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (cipher == nullptr) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // No nonce length is passed, so the cipher's default applies and the caller's nonce must have
  // that length.
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.bytes().data(), nonce, nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), cipher, key.bytes().data(), nonce, nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}

// Each call draws a new random nonce, so sealing the same plaintext twice gives different bytes.
// Repeating a nonce under one key would break GCM's secrecy and its authentication.
std::vector<uint8_t> encrypt_with(const SecretKey& key, std::span<const uint8_t> plaintext) {
  constexpr size_t kNonce = EncryptionProvider::kNonceSize;
  constexpr size_t kTag = EncryptionProvider::kTagSize;
  // The EVP calls take int lengths, so a larger size must be refused before the cast.
  if (plaintext.size() > INT_MAX) throw VexlorDbError::Encryption("encrypt failed");
  const int n = static_cast<int>(plaintext.size());

  std::vector<uint8_t> out(kNonce + plaintext.size() + kTag);
  fill_random(std::span<uint8_t>(out.data(), kNonce));
  CipherCtx ctx = keyed_context(key, out.data(), /*encrypt=*/true);
  int len = 0;
  int final_len = 0;
  // GCM adds no padding, so the ciphertext is exactly n bytes and the tag's offset is known in
  // advance. An empty plaintext skips the update but still gets a tag. The tag can be read only
  // after the final call.
  bool ok = ctx != nullptr &&
            (n == 0 ||
             EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len, plaintext.data(), n) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + len, &final_len) == 1 &&
            len + final_len == n &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + n) ==
                1;
  if (!ok) throw VexlorDbError::Encryption("encrypt failed");
  return out;
}

// The plaintext, as a byte vector or a string.
template <typename Out>
Out decrypt_with(const SecretKey& key, std::span<const uint8_t> stored) {
  constexpr size_t kNonce = EncryptionProvider::kNonceSize;
  constexpr size_t kTag = EncryptionProvider::kTagSize;
  if (stored.size() < kNonce) throw VexlorDbError::Encryption("ciphertext too short");
  // The first comparison guards the subtraction in the second, which would wrap around for input
  // shorter than nonce plus tag.
  if (stored.size() < kNonce + kTag || stored.size() - kNonce - kTag > INT_MAX) {
    throw VexlorDbError::Encryption(kDecryptFailed);
  }
  const size_t n = stored.size() - kNonce - kTag;
  uint8_t tag[kTag];
  std::copy_n(stored.data() + kNonce + n, kTag, tag);

  // The explicit fill value selects the count-and-value constructor that both vector and string
  // have.
  Out out(n, typename Out::value_type{});
  auto* plain = reinterpret_cast<uint8_t*>(out.data());
  CipherCtx ctx = keyed_context(key, stored.data(), /*encrypt=*/false);
  int len = 0;
  int final_len = 0;
  // The update writes plaintext before anything is verified. The tag must be set before the final
  // call, which is the step that checks it, so the output may be used only if the whole chain
  // succeeds.
  bool ok = ctx != nullptr &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), plain, &len, stored.data() + kNonce,
                                         static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain + len, &final_len) == 1;
  if (!ok) {
    // Never let unauthenticated plaintext linger.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    throw VexlorDbError::Encryption(kDecryptFailed);
  }
  return out;
}

// The span refers to the text's own storage and must not outlive it.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

SecretKey SecretKey::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) {
    throw VexlorDbError::Encryption(str_cat("key must be 32 bytes, got ", bytes.size()));
  }
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

// OPENSSL_cleanse is used because a plain memset of memory about to die may be optimised away.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

namespace {

// HMAC-SHA256 of `data` under `key`.
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> mac{};
  size_t mac_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                data.size(), mac.data(), mac.size(), &mac_len) == nullptr ||
      mac_len != mac.size()) {
    throw VexlorDbError::Encryption("keyed form: HMAC failed");
  }
  return mac;
}

// The key of keyed forms: HMAC-SHA256 of a fixed label under the data key,
// so it never serves as a cipher key and needs no storage of its own.
SecretKey derive_keyed_form_key(const SecretKey& key) {
  // The label is part of the derivation: changing it changes every keyed form, and forms stored
  // earlier would no longer match.
  constexpr std::string_view kLabel = "vexlordb keyed form key v1";
  std::array<uint8_t, 32> derived = hmac_sha256(key.bytes(), as_bytes(kLabel));
  SecretKey out = SecretKey::from_bytes(derived);
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

}  // namespace

// The derived key is computed once here, so construction throws if the HMAC fails.
EncryptionProvider::EncryptionProvider(const SecretKey& key)
    : key_(key), keyed_form_key_(derive_keyed_form_key(key)) {}

// The same text under the same key always gives the same form, so forms can be compared for
// equality, but they cannot be turned back into text.
std::string EncryptionProvider::keyed_form(std::string_view text) const {
  return str_cat(kKeyedFormPrefix,
                 hex_lower(hmac_sha256(keyed_form_key_.bytes(), as_bytes(text))));
}

std::vector<uint8_t> EncryptionProvider::encrypt_bytes(std::span<const uint8_t> plaintext) const {
  return encrypt_with(key_, plaintext);
}

std::vector<uint8_t> EncryptionProvider::decrypt_bytes(std::span<const uint8_t> stored) const {
  return decrypt_with<std::vector<uint8_t>>(key_, stored);
}

std::string EncryptionProvider::encrypt_string(std::string_view text) const {
  return base64_encode(encrypt_bytes(as_bytes(text)));
}

// Failures are reported in the order of the steps: base64, then the cipher, then UTF-8. The last
// check sees only text whose tag has already matched.
std::string EncryptionProvider::decrypt_string(std::string_view stored) const {
  std::string error;
  std::optional<std::vector<uint8_t>> bytes = base64_decode(stored, &error);
  if (!bytes) throw VexlorDbError::Encryption(str_cat("base64 decode: ", error));
  std::string text = decrypt_with<std::string>(key_, *bytes);
  if (std::optional<size_t> bad = invalid_utf8_offset(text)) {
    throw VexlorDbError::Encryption(
        str_cat("invalid UTF-8: ill-formed sequence at byte offset ", *bad));
  }
  return text;
}

SecretKey generate_key() {
  std::array<uint8_t, SecretKey::kSize> bytes;
  fill_random(bytes);
  SecretKey key = SecretKey::from_bytes(bytes);
  // from_bytes copied the key, so the local array must be wiped separately.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// The key is sealed like any other plaintext: 32 bytes plus 28 of overhead give 60.
std::vector<uint8_t> wrap_dek(const SecretKey& master_key, const SecretKey& dek) {
  return encrypt_with(master_key, dek.bytes());
}

SecretKey unwrap_dek(const SecretKey& master_key, std::span<const uint8_t> wrapped) {
  std::vector<uint8_t> plain = decrypt_with<std::vector<uint8_t>>(master_key, wrapped);
  size_t length = plain.size();
  // A matching tag proves only that the master key sealed these bytes, not that they are a key, so
  // the length is checked too. The plaintext is wiped on both paths.
  if (length != SecretKey::kSize) {
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    throw VexlorDbError::Encryption(
        str_cat("DEK wrong length: expected ", SecretKey::kSize, ", got ", length));
  }
  SecretKey dek = SecretKey::from_bytes(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return dek;
}

std::string encrypt_text(const EncryptionProvider* provider, std::string_view text) {
  if (provider == nullptr) return std::string(text);
  return provider->encrypt_string(text);
}

std::string decrypt_text(const EncryptionProvider* provider, std::string_view stored) {
  if (provider == nullptr) return std::string(stored);
  return provider->decrypt_string(stored);
}

bool has_text_form_shape(std::string_view stored) {
  // The text form of the 28 bytes of an empty plaintext.
  constexpr size_t kShortestTextForm = 4 * ((EncryptionProvider::kOverhead + 2) / 3);
  if (stored.size() < kShortestTextForm || stored.size() % 4 != 0) return false;
  size_t end = stored.size();
  // At most two padding signs are dropped; a third stays in the scanned range and fails the symbol
  // test.
  for (int pad = 0; pad < 2 && stored[end - 1] == '='; ++pad) --end;
  for (size_t i = 0; i < end; ++i) {
    const char c = stored[i];
    const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!symbol) return false;
  }
  return true;
}

// Shape alone decides: a value that has it goes to decrypt_string, and a failure there throws
// instead of returning the value as it stands.
std::string decrypt_sealed_or_plain(const EncryptionProvider* provider, std::string stored) {
  // The short plain values ("user" and the like) cost no decryption.
  if (provider == nullptr || !has_text_form_shape(stored)) return stored;
  return provider->decrypt_string(stored);
}

// An absent value stays absent, distinct from an empty string, which is too short for the text
// form and comes back empty.
std::optional<std::string> decrypt_sealed_or_plain(const EncryptionProvider* provider,
                                                   std::optional<std::string> stored) {
  if (!stored) return std::nullopt;
  return decrypt_sealed_or_plain(provider, std::move(*stored));
}

std::optional<std::string> encrypt_opt_text(const EncryptionProvider* provider,
                                            const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return encrypt_text(provider, *text);
}

std::string keyed_text(const EncryptionProvider* provider, std::string_view text) {
  if (provider == nullptr) return std::string(text);
  return provider->keyed_form(text);
}

std::vector<uint8_t> encrypt_embedding(const EncryptionProvider* provider,
                                       std::span<const uint8_t> bytes) {
  if (provider == nullptr) return {bytes.begin(), bytes.end()};
  return provider->encrypt_bytes(bytes);
}

std::vector<uint8_t> decrypt_embedding(const EncryptionProvider* provider,
                                       std::span<const uint8_t> stored) {
  if (provider == nullptr) return {stored.begin(), stored.end()};
  return provider->decrypt_bytes(stored);
}

// Decryption comes first because the zstd magic that marks the cold form is visible only in the
// plaintext.
std::vector<float> decode_stored_embedding(const EncryptionProvider* provider,
                                           std::span<const uint8_t> stored) {
  if (provider == nullptr) return decode_embedding(stored);
  return decode_embedding(provider->decrypt_bytes(stored));
}

}  // namespace vexlordb
