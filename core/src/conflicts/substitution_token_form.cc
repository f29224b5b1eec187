/*
 * Chooses between the plain and the keyed form of a member token. The two factories load the token
 * key from `meta`, and for_write also makes a missing one; the resulting object then hashes tokens
 * and seals displays, or passes both through when it has no key.
 */
#include "conflicts/substitution_token_form.h"

#include <openssl/evp.h>

#include <array>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/error.h"
#include "base/strings.h"
#include "engine/engine.h"

namespace vexlordb::conflicts {
namespace {

std::optional<std::string> stored_key(const EncryptionProvider* provider, Connection& conn) {
  std::optional<std::string> sealed = VexlorDB::get_meta(conn, kTokenKeyMetaKey);
  if (!sealed) return std::nullopt;
  return provider->decrypt_string(*sealed);
}

}  // namespace

MemberTokenForm MemberTokenForm::for_lookup(VexlorDB& db, Connection& conn) {
  const EncryptionProvider* provider = db.encryption();
  if (provider == nullptr) return MemberTokenForm(nullptr, std::nullopt);
  return MemberTokenForm(provider, stored_key(provider, conn));
}

MemberTokenForm MemberTokenForm::for_write(VexlorDB& db, Connection& conn) {
  const EncryptionProvider* provider = db.encryption();
  if (provider == nullptr) return MemberTokenForm(nullptr, std::nullopt);
  std::optional<std::string> key = stored_key(provider, conn);
  if (!key) {
    const SecretKey fresh = generate_key();
    key = hex_lower(fresh.bytes());
    // Written on the caller's connection, so the new key commits or rolls back together with the
    // rows hashed under it.
    VexlorDB::put_meta(conn, kTokenKeyMetaKey, provider->encrypt_string(*key));
  }
  return MemberTokenForm(provider, std::move(key));
}

std::string MemberTokenForm::lookup_form(std::string_view token) const {
  if (!key_) return std::string(token);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  size_t mac_len = 0;
  // The HMAC key is the hex text itself, not the bytes it encodes. Decoding it first would change
  // every form and lose the rows already stored.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_->data(), key_->size(),
                reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac.data(),
                mac.size(), &mac_len) == nullptr) {
    throw VexlorDbError::Encryption("token key: HMAC failed");
  }
  return str_cat(kKeyedTokenPrefix, hex_lower(std::span<const uint8_t>(mac.data(), mac_len)));
}

std::string MemberTokenForm::stored_display(std::string_view display) const {
  if (!key_) return std::string(display);
  // A key is only ever set together with a provider, so provider_ is not null here.
  return provider_->encrypt_string(display);
}

}  // namespace vexlordb::conflicts
