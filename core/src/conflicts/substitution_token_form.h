// How learned substitution members are stored, so that an encrypted
// database keeps no memory word in the clear in its category tables.
//
// Seed members name fixed technology products and are stored plain on
// every database. Every other member (learned from a reclassified conflict
// or taught by the host) is, on an encrypted database, stored in keyed
// form:
//   - token_normalized holds "k1:" and the 64 lower-case hex digits of
//     HMAC-SHA256(token key, normalised token). The form is deterministic,
//     so the UNIQUE(category_id, token_normalized) constraint, the token
//     index and every equality lookup keep working: a lookup computes the
//     keyed form of its word and compares both forms, plain and keyed.
//     Without the token key nobody can test a guessed word against it.
//   - token_display holds the display form sealed with the data key
//     (encrypt_text); listings open it and report the lower-cased display
//     as token_normalized.
// The token key is 32 random bytes, kept in `meta` under
// kTokenKeyMetaKey as hex text sealed with the data key, and made on the
// first keyed write. Sealing the members instead (a fresh nonce per write)
// would break every equality lookup; keyed hashes keep them.
//
// On a database without encryption every form is the word itself.

#ifndef VEXLORDB_CONFLICTS_SUBSTITUTION_TOKEN_FORM_H_
#define VEXLORDB_CONFLICTS_SUBSTITUTION_TOKEN_FORM_H_

#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

class Connection;
class EncryptionProvider;
class VexlorDB;

namespace conflicts {

inline constexpr std::string_view kTokenKeyMetaKey = "substitution_token_key";
inline constexpr std::string_view kKeyedTokenPrefix = "k1:";

class MemberTokenForm {
 public:
  // For lookups on `conn` (held by the caller). Before the first keyed
  // write there is no token key, and no keyed row either: lookups then
  // compare the plain form only. Throws Database, Encryption.
  static MemberTokenForm for_lookup(VexlorDB& db, Connection& conn);
  // For writes inside the caller's transaction on `conn`: makes the token
  // key on an encrypted database that has none yet. Throws Database,
  // Encryption.
  static MemberTokenForm for_write(VexlorDB& db, Connection& conn);
  // Every form the word itself (a database without encryption).
  static MemberTokenForm plain() { return MemberTokenForm(nullptr, std::nullopt); }

  // True when learned members are stored in keyed form.
  bool keyed() const { return key_.has_value(); }

  // The keyed form of a normalised token, or the token itself when there is
  // no token key.
  std::string lookup_form(std::string_view token) const;
  // The stored display of a learned member: sealed when keyed.
  std::string stored_display(std::string_view display) const;

  static bool is_keyed(std::string_view stored_token) {
    return stored_token.starts_with(kKeyedTokenPrefix);
  }

 private:
  MemberTokenForm(const EncryptionProvider* provider, std::optional<std::string> key)
      : provider_(provider), key_(std::move(key)) {}

  const EncryptionProvider* provider_;  // the engine's; outlives this object
  std::optional<std::string> key_;      // HMAC key bytes; set only when encrypted
};

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_SUBSTITUTION_TOKEN_FORM_H_
