/*
 * Exercises claim_in_tx, probe_committed_claim and resolve_existing against an in-memory claims
 * table that the fixture builds anew for each test. The claims built by the fixture share one key
 * and vary in payload fill, namespace and actor, which decides whether a write wins, replays or
 * conflicts. Conflicts go through a helper that returns their message, so the claim and the probe
 * can be held to the same text. Rows the claim path would not write here are inserted by hand.
 */
#include "engine/idempotency.h"

#include <gtest/gtest.h>

namespace vexlordb::idempotency {
namespace {

// Equal fills give equal digests, so the fill number stands in for the payload: 1 against 1 is a
// replay, 1 against 2 a conflict.
PayloadDigest digest_of(uint8_t fill) {
  PayloadDigest d;
  d.fill(fill);
  return d;
}

class IdempotencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connection::open(":memory:");
    conn_.exec(
        "CREATE TABLE idempotency_claims (origin_actor TEXT NOT NULL, namespace TEXT NOT NULL, "
        "idempotency_key TEXT NOT NULL, rid TEXT NOT NULL, payload_digest BLOB NOT NULL, "
        "op_id TEXT NOT NULL, route TEXT NOT NULL, generation INTEGER NOT NULL, state TEXT NOT "
        "NULL, created_at REAL NOT NULL, PRIMARY KEY (origin_actor, namespace, "
        "idempotency_key))");
  }

  // The key is fixed, so only `ns` and `actor` can make a claim distinct. The op id derives from
  // the rid: "r1" gives "op-r1".
  IdempotencyClaim claim(std::string rid, uint8_t fill, std::string ns = "default",
                         std::string actor = "actor-a") {
    return {actor, ns, "key-1", rid, digest_of(fill), "op-" + rid, "sync", 3};
  }

  int64_t rows() {
    Statement st = conn_.prepare("SELECT COUNT(*) FROM idempotency_claims");
    st.step();
    return st.column_int64(0);
  }

  Connection conn_;
};

// Returns the conflict's message. When `fn` throws nothing, the failure is recorded without ending
// the test and the result is empty.
std::string conflict_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::IdempotencyConflict);
    return e.message();
  }
  ADD_FAILURE() << "expected IdempotencyConflict";
  return "";
}

TEST_F(IdempotencyTest, OutcomeTable) {
  EXPECT_TRUE(claim_in_tx(conn_, nullptr, claim("r1", 1)).won());
  {
    Statement st = conn_.prepare(
        "SELECT state, op_id, route, generation FROM idempotency_claims WHERE rid = 'r1'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "committed");
    EXPECT_EQ(st.column_text(1), "op-r1");
    EXPECT_EQ(st.column_text(2), "sync");
    EXPECT_EQ(st.column_int64(3), 3);
  }

  // Replay, from the claim and from the probe; nothing new is stored.
  EXPECT_EQ(claim_in_tx(conn_, nullptr, claim("r2", 1)).replay_rid, "r1");
  // The attempt as r2 got r1 back, and the probe must name the same record without writing.
  EXPECT_EQ(probe_committed_claim(conn_, nullptr, "actor-a", "default", "key-1", digest_of(1)),
            "r1");
  EXPECT_EQ(rows(), 1);

  // Another payload under the key conflicts; the first write stands.
  std::string text = conflict_text([&] { claim_in_tx(conn_, nullptr, claim("r3", 2)); });
  EXPECT_EQ(text,
            "idempotency conflict in namespace 'default' (existing rid r1): same idempotency key "
            "with a DIFFERENT payload \u2014 the first write's content stands; change the key or "
            "the payload");
  EXPECT_EQ(conflict_text([&] {
              probe_committed_claim(conn_, nullptr, "actor-a", "default", "key-1", digest_of(2));
            }),
            text);

  // Other namespace or other actor: a new claim.
  EXPECT_TRUE(claim_in_tx(conn_, nullptr, claim("r4", 2, "other")).won());
  // Fill 2 conflicted above under actor-a and "default"; it wins here because the actor is part of
  // the primary key.
  EXPECT_TRUE(claim_in_tx(conn_, nullptr, claim("r5", 2, "default", "actor-b")).won());
  EXPECT_EQ(probe_committed_claim(conn_, nullptr, "actor-a", "default", "unclaimed", digest_of(1)),
            std::nullopt);
}

TEST_F(IdempotencyTest, StoredRowsThatCannotReplay) {
  // The digest matches the one probed below, so the state alone prevents the replay.
  conn_.execute(
      "INSERT INTO idempotency_claims VALUES ('a', 'ns', 'k', 'r9', ?1, 'op', 'sync', 0, "
      "'pending', 0)",
      std::span<const uint8_t>(digest_of(7)));
  EXPECT_EQ(conflict_text([&] {
              probe_committed_claim(conn_, nullptr, "a", "ns", "k", digest_of(7));
            }),
            "idempotency conflict in namespace 'ns' (existing rid r9): claim is in state "
            "'pending', not 'committed' \u2014 a crashed prior attempt; the recovery sweep that "
            "reconciles this is not yet implemented");

  // Every byte equals those of digest_of(7), so only the length tells the two apart; a comparison
  // of the common prefix would wrongly report a replay.
  std::vector<uint8_t> short_digest(16, 7);
  std::string different = conflict_text([&] {
    resolve_existing("ns", digest_of(7), "r9", short_digest, "committed");
  });
  EXPECT_NE(different.find("DIFFERENT payload"), std::string::npos);
}

// On an encrypted database the key is stored in its keyed form; a claim
// written before (holding the key itself) still decides every later write.
TEST_F(IdempotencyTest, EncryptedClaimsStoreTheKeyedFormAndFindOlderPlainOnes) {
  const EncryptionProvider provider = EncryptionProvider::from_dek(generate_key());
  EXPECT_TRUE(claim_in_tx(conn_, &provider, claim("r1", 1)).won());
  {
    Statement st = conn_.prepare("SELECT idempotency_key FROM idempotency_claims");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), provider.keyed_form("key-1"));
    EXPECT_EQ(st.column_text(0).find("key-1"), std::string::npos);
  }
  EXPECT_EQ(claim_in_tx(conn_, &provider, claim("r2", 1)).replay_rid, "r1");
  EXPECT_EQ(probe_committed_claim(conn_, &provider, "actor-a", "default", "key-1", digest_of(1)),
            "r1");
  EXPECT_NE(conflict_text([&] { claim_in_tx(conn_, &provider, claim("r3", 2)); }), "");
  EXPECT_EQ(rows(), 1);

  // A claim stored plain before keyed forms: found by the claim and the
  // probe alike, never claimed a second time.
  conn_.execute(
      "INSERT INTO idempotency_claims VALUES ('actor-a', 'old', 'key-1', 'r0', ?1, 'op', 'sync', "
      "0, 'committed', 0)",
      std::span<const uint8_t>(digest_of(5)));
  // The primary key would not stop a second row here, since the keyed form and the plain "key-1"
  // are different texts. Only a lookup by both forms finds r0.
  EXPECT_EQ(claim_in_tx(conn_, &provider, claim("r4", 5, "old")).replay_rid, "r0");
  EXPECT_EQ(probe_committed_claim(conn_, &provider, "actor-a", "old", "key-1", digest_of(5)), "r0");
  EXPECT_EQ(conflict_text([&] { claim_in_tx(conn_, &provider, claim("r5", 6, "old")); }),
            conflict_text([&] {
              probe_committed_claim(conn_, &provider, "actor-a", "old", "key-1", digest_of(6));
            }));
  // One keyed row in "default" and one plain row in "old"; the replays and conflicts added none.
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace vexlordb::idempotency
