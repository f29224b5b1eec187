// Idempotency claims: a keyed write claims (origin actor, namespace, key)
// durably, inside its own transaction, with the record id it created and the
// digest of its payload. A later write under the same key with the same
// digest is a replay of the first; with another digest it is a conflict and
// the first write's content stands.
//
// On an encrypted database the key is stored in its keyed form
// (EncryptionProvider::keyed_form, deterministic), in the claim and in the
// record's idempotency_key column alike, so the caller's key never reaches
// the file while a replay still finds its claim. Rows written before keyed
// forms hold the key itself: every lookup compares both forms.

#ifndef VEXLORDB_ENGINE_IDEMPOTENCY_H_
#define VEXLORDB_ENGINE_IDEMPOTENCY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encryption.h"
#include "base/payload_digest.h"
#include "base/sqlite.h"

namespace vexlordb::idempotency {

struct IdempotencyClaim {
  std::string origin_actor;
  std::string namespace_;
  std::string idempotency_key;
  std::string rid;
  PayloadDigest payload_digest{};
  std::string op_id;
  std::string route;  // "sync" or "queued"
  int64_t generation = 0;
};

// Won: the claim is new and the write proceeds. Otherwise a replay of the
// write that created `replay_rid`.
struct ClaimOutcome {
  std::optional<std::string> replay_rid;
  bool won() const { return !replay_rid.has_value(); }
};

// Takes the claim on `conn` inside the caller's transaction; `provider` is
// the engine's (null when not encrypted) and `claim` holds the key as the
// caller gave it. Throws IdempotencyConflict or Database.
ClaimOutcome claim_in_tx(Connection& conn, const EncryptionProvider* provider,
                         const IdempotencyClaim& claim);

// The record id of a matching committed claim, or nothing when the key is
// unclaimed. Throws IdempotencyConflict or Database.
std::optional<std::string> probe_committed_claim(Connection& conn,
                                                 const EncryptionProvider* provider,
                                                 std::string_view origin_actor,
                                                 std::string_view namespace_,
                                                 std::string_view key,
                                                 const PayloadDigest& digest);

// The form in which `key` is stored: its keyed form on an encrypted
// database, else the key itself.
inline std::string stored_key(const EncryptionProvider* provider, std::string_view key) {
  return keyed_text(provider, key);
}

// Resolves an existing claim row against a new digest: a replay, or throws
// IdempotencyConflict. Never yields Won.
ClaimOutcome resolve_existing(std::string_view namespace_, const PayloadDigest& digest,
                              std::string_view existing_rid,
                              std::span<const uint8_t> existing_digest,
                              std::string_view existing_state);

}  // namespace vexlordb::idempotency

#endif  // VEXLORDB_ENGINE_IDEMPOTENCY_H_
