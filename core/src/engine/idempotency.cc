/*
 * Lets a write claim an idempotency key once and answers a repeat with the rid of the first write.
 * claim_in_tx tries the insert first and reads the existing claim only when no row went in;
 * probe_committed_claim does the read alone. Both go through existing_claim, which hands the row
 * it finds to resolve_existing: another payload digest, or a state other than 'committed', throws,
 * and otherwise the stored rid comes back for replay.
 */
#include "engine/idempotency.h"

#include <algorithm>

#include "base/time.h"
#include "base/strings.h"

namespace vexlordb::idempotency {

namespace {

constexpr std::string_view kDifferentPayload =
    "same idempotency key with a DIFFERENT payload \u2014 the first write's content stands; "
    "change the key or the payload";
constexpr std::string_view kMissingRow =
    "claim row vanished between ON CONFLICT and read-back (engine invariant violation \u2014 "
    "retry; if it persists, the claims table is being mutated outside the engine)";

// ?3 the key as stored now, ?4 the key itself (a claim written before keyed
// forms); the same text on a database without encryption. The two never
// both exist: a claim is taken only when neither does.
constexpr std::string_view kSelectClaim =
    "SELECT rid, payload_digest, state FROM idempotency_claims WHERE origin_actor = ?1 AND "
    "namespace = ?2 AND idempotency_key IN (?3, ?4) LIMIT 1";

std::string not_committed_detail(std::string_view state) {
  return str_cat("claim is in state '", state,
                 "', not 'committed' \u2014 a crashed prior attempt; the recovery sweep that "
                 "reconciles this is not yet implemented");
}

}  // namespace

ClaimOutcome resolve_existing(std::string_view namespace_, const PayloadDigest& digest,
                              std::string_view existing_rid,
                              std::span<const uint8_t> existing_digest,
                              std::string_view existing_state) {
  // The sizes are compared first because std::equal takes its length from the stored blob: a
  // longer one would make it read past the end of `digest`.
  bool same = existing_digest.size() == digest.size() &&
              std::equal(existing_digest.begin(), existing_digest.end(), digest.begin());
  // The payload is judged before the state, so a claim that fails both tests is reported as a
  // different payload.
  if (!same) throw VexlorDbError::IdempotencyConflict(namespace_, existing_rid, kDifferentPayload);
  if (existing_state != "committed") {
    throw VexlorDbError::IdempotencyConflict(namespace_, existing_rid,
                                             not_committed_detail(existing_state));
  }
  return ClaimOutcome{std::string(existing_rid)};
}

namespace {

// The existing claim of `key` in either form, resolved against `digest`;
// none when there is none.
std::optional<ClaimOutcome> existing_claim(Connection& conn, std::string_view origin_actor,
                                           std::string_view namespace_, std::string_view stored,
                                           std::string_view key, const PayloadDigest& digest) {
  Statement select = conn.prepare(kSelectClaim);
  select.bind_all(origin_actor, namespace_, stored, key);
  if (!select.step()) return std::nullopt;
  // Columns 0, 1 and 2 are rid, payload_digest and state, in the order kSelectClaim lists them; a
  // change there must be made here too.
  return resolve_existing(namespace_, digest, select.column_text(0), select.column_blob(1),
                          select.column_text(2));
}

}  // namespace

ClaimOutcome claim_in_tx(Connection& conn, const EncryptionProvider* provider,
                         const IdempotencyClaim& claim) {
  const std::string stored = stored_key(provider, claim.idempotency_key);
  // A claim written before keyed forms holds the key itself, which the
  // unique key does not meet: the insert also stands back for it (?10;
  // null, matching nothing, where the two forms are one).
  const std::optional<std::string_view> earlier_form =
      stored != claim.idempotency_key ? std::optional<std::string_view>(claim.idempotency_key)
                                      : std::nullopt;
  // ON CONFLICT covers a row under the stored form and NOT EXISTS one under the earlier form. In
  // both cases the statement succeeds with no row inserted, so a taken key shows in the count and
  // not as an error.
  Statement insert = conn.prepare(
      "INSERT INTO idempotency_claims (origin_actor, namespace, idempotency_key, rid, "
      "payload_digest, op_id, route, generation, state, created_at) SELECT ?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, 'committed', ?9 WHERE NOT EXISTS (SELECT 1 FROM idempotency_claims WHERE "
      "origin_actor = ?1 AND namespace = ?2 AND idempotency_key = ?10) "
      "ON CONFLICT(origin_actor, namespace, idempotency_key) DO NOTHING");
  // The row says 'committed' from the moment it is inserted, and no transaction is opened here.
  // That state is true only if the caller's transaction also holds the claimed write, so that a
  // rollback removes both.
  insert.bind_all(claim.origin_actor, claim.namespace_, stored, claim.rid,
                  std::span<const uint8_t>(claim.payload_digest), claim.op_id, claim.route,
                  claim.generation, now_secs(), earlier_form);
  // One inserted row means the key was free: the default outcome names no rid to replay, and the
  // caller's write goes ahead.
  if (insert.run() == 1) return ClaimOutcome{};

  std::optional<ClaimOutcome> existing = existing_claim(
      conn, claim.origin_actor, claim.namespace_, stored, claim.idempotency_key,
      claim.payload_digest);
  // The insert stood back for a claim, so the read should find it. The rid is passed empty because
  // no row is there to give one.
  if (!existing) throw VexlorDbError::IdempotencyConflict(claim.namespace_, "", kMissingRow);
  return *existing;
}

// Throws for a mismatched claim just as claim_in_tx does. An empty result reserves nothing:
// another writer may take the key afterwards, so the claim itself still decides.
std::optional<std::string> probe_committed_claim(Connection& conn,
                                                 const EncryptionProvider* provider,
                                                 std::string_view origin_actor,
                                                 std::string_view namespace_,
                                                 std::string_view key,
                                                 const PayloadDigest& digest) {
  std::optional<ClaimOutcome> existing =
      existing_claim(conn, origin_actor, namespace_, stored_key(provider, key), key, digest);
  if (!existing) return std::nullopt;
  return existing->replay_rid;
}

}  // namespace vexlordb::idempotency
