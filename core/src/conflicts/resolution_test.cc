/*
 * Runs resolve_conflict and dismiss_conflict against in-memory databases and checks the outcome
 * where it shows: the memories' consolidation status, the conflict's row and the
 * "conflict_resolve" entry. The fixture stores two live memories and one open conflict between
 * them, inserted by plain SQL instead of by a detector. Two tests of refusals compare write_counts
 * from before and after the call, then check that the conflict is still open. The encrypted case
 * builds its own database, because the fixture opens a plain one.
 */
#include "conflicts/resolution.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "conflicts/conflict_store.h"
#include "engine/oplog_payload.h"
#include "engine/engine_test_support.h"
#include "memories/memory.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::error_text;
using testing::FakeEmbedder;
using testing::oplog_payload;
using testing::query_int;
using testing::store_memory;
using testing::write_counts;

// Two memories "a" and "b" and an open conflict "c" between them.
class ResolutionTest : public ::testing::Test {
 protected:
  // KeepOneForgetsTheOther also calls this by hand: it opens a new database, so a repeated call
  // starts from untouched rows, while embedder_ is kept. The 8 given to open is the number
  // FakeEmbedder is built with and the length of the vector in MergeWithoutEmbedderWritesNothing;
  // change them together.
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    db_->set_embedder(embedder_);
    store_memory(*db_, {.rid = "a", .text = "Bob lives in Paris", .namespace_ = "people",
                        .importance = 0.2});
    store_memory(*db_, {.rid = "b", .text = "Bob lives in Berlin", .namespace_ = "people",
                        .importance = 0.3});
    put_conflict("c", "a", "b");
  }
  // Inserting the row directly lets a test join pairs such as a memory with itself or with a
  // forgotten one. The status column is left out, and the tests count on its default being 'open'.
  void put_conflict(const std::string& id, const std::string& a, const std::string& b,
                    const std::string& type = "minor") {
    db_->write([&](Connection& conn) {
      conn.execute(
          "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
          "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, ?2, 'low', "
          "?3, ?4, 1.0, 'me', 'why', x'00', 'me')",
          id, type, a, b);
    });
  }
  // Dereferences the lookup unchecked, so rid must name a stored memory; a tombstoned one still
  // counts as stored.
  std::string status_of(const std::string& rid) {
    return memories::get_untracked(*db_, rid)->consolidation_status;
  }
  // Counts resolutions and dismissals together, since both log the same op_type.
  int64_t entries() {
    return query_int(*db_, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve'");
  }
  ResolveRequest request(std::string strategy, std::optional<std::string> winner = std::nullopt) {
    return {.conflict_id = "c", .strategy = std::move(strategy), .winner_rid = std::move(winner)};
  }

  std::shared_ptr<VexlorDB> db_;
  std::shared_ptr<FakeEmbedder> embedder_ = std::make_shared<FakeEmbedder>(8);
};

TEST_F(ResolutionTest, KeepOneForgetsTheOther) {
  struct Case {
    std::string strategy;
    std::optional<std::string> winner_rid;
    std::string winner, loser;
  };
  // A given winner_rid outranks the letter in the strategy: keep_a with winner b keeps b and
  // forgets a, yet the row and the entry still record keep_a. With no winner, the letter decides.
  const Case cases[] = {{"keep_a", std::nullopt, "a", "b"},
                        {"keep_a", "b", "b", "a"},
                        {"keep_b", std::nullopt, "b", "a"},
                        {"keep_b", "a", "a", "b"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.strategy + " " + k.winner_rid.value_or("-"));
    // The previous case has closed the conflict and forgotten a memory, so the next one needs a
    // new database.
    SetUp();
    ResolveRequest req = request(k.strategy, k.winner_rid);
    req.resolution_note = "checked";
    EXPECT_EQ(resolve_conflict(*db_, req),
              (ConflictResolutionResult{"c", k.strategy, k.winner, true, std::nullopt}));
    EXPECT_EQ(status_of(k.winner), "active");
    EXPECT_EQ(status_of(k.loser), "tombstoned");
    const Conflict c = *get_conflict(*db_, "c");
    EXPECT_EQ(c.status, "resolved");
    EXPECT_EQ(c.strategy, k.strategy);
    EXPECT_EQ(c.winner_rid, k.winner);
    EXPECT_EQ(c.resolution_note, "checked");
    EXPECT_EQ(c.resolved_by, db_->actor_id());
    nlohmann::json p = oplog_payload(*db_, "conflict_resolve", "c");
    EXPECT_EQ(p["winner_rid"], k.winner);
    EXPECT_EQ(p["loser_rid"], k.loser);
    EXPECT_EQ(p["strategy"], k.strategy);
    EXPECT_EQ(p["resolution_note"], "checked");
    EXPECT_TRUE(p["new_text"].is_null());
    // contains is needed because p is not const: p["dismissed"] would insert the key as null
    // instead of reporting it absent.
    EXPECT_FALSE(p.contains("dismissed"));
  }
}

TEST_F(ResolutionTest, KeepBothTouchesNoMemory) {
  // The "a" passed here is winner_rid, which keep_both ignores, so the result, the row and the
  // entry name no winner. A winner for keep_both goes into kept_both_winner.
  EXPECT_EQ(resolve_conflict(*db_, request("keep_both", "a")),
            (ConflictResolutionResult{"c", "keep_both", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(status_of("a"), "active");
  EXPECT_EQ(status_of("b"), "active");
  EXPECT_EQ(get_conflict(*db_, "c")->winner_rid, std::nullopt);
  nlohmann::json p = oplog_payload(*db_, "conflict_resolve", "c");
  EXPECT_TRUE(p["winner_rid"].is_null());
  EXPECT_TRUE(p["loser_rid"].is_null());
}

TEST_F(ResolutionTest, RefusalsWriteNothing) {
  store_memory(*db_, {.rid = "gone", .status = "tombstoned"});
  put_conflict("dead", "gone", "b");
  put_conflict("self", "a", "a");
  put_conflict("structural", "a", "b", "supersede_merge");
  struct Case {
    ResolveRequest req;
    std::string error;
  };
  // The first case has both an unknown id and an unknown strategy, and its error names the id: the
  // conflict is looked up before the strategy is checked. Keep_A shows that strategies are
  // compared with case.
  const Case cases[] = {
      {{.conflict_id = "nope", .strategy = "bogus"}, "conflict not found: nope"},
      {{.conflict_id = "c", .strategy = "Keep_A"},
       "sync error: unknown resolution strategy: Keep_A (expected keep_a, keep_b, keep_both or "
       "merge)"},
      {{.conflict_id = "c", .strategy = "merge"}, "sync error: merge strategy requires new_text"},
      {{.conflict_id = "structural", .strategy = "keep_both"},
       "invalid input: conflict structural is structural"},
      // A winner that is neither memory would forget the one meant to stay.
      {{.conflict_id = "c", .strategy = "keep_b", .winner_rid = "x"},
       "invalid input: winner_rid x is neither memory of conflict c"},
      // Keeping a forgotten memory would forget the only live side.
      {{.conflict_id = "dead", .strategy = "keep_a"},
       "invalid input: winner gone of conflict dead is not a live memory"},
      // Both sides are one memory: keeping it would forget it.
      {{.conflict_id = "self", .strategy = "keep_a"}, "invalid input: conflict self joins memory a"},
  };
  // The cases share one database, since a refusal must leave nothing behind for the next. Checking
  // a and b after each would reveal a forget that ran ahead of its check.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.req.conflict_id + " " + k.req.strategy);
    const auto before = write_counts(*db_);
    const std::string error = error_text([&] { resolve_conflict(*db_, k.req); });
    EXPECT_TRUE(error.starts_with(k.error)) << error;
    EXPECT_EQ(write_counts(*db_), before);
    EXPECT_EQ(status_of("a"), "active");
    EXPECT_EQ(status_of("b"), "active");
  }
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conflicts WHERE status != 'open'"), 0);
}

TEST_F(ResolutionTest, ClosedConflictIsRefused) {
  resolve_conflict(*db_, request("keep_a"));
  EXPECT_EQ(error_text([&] { resolve_conflict(*db_, request("keep_both")); }),
            "sync error: conflict c is already resolved");
  // This second conflict over the same pair can be dismissed although keep_a has already forgotten
  // b, because a dismissal does not touch memories.
  put_conflict("d", "a", "b");
  dismiss_conflict(*db_, "d", std::nullopt);
  EXPECT_EQ(error_text([&] { resolve_conflict(*db_, {.conflict_id = "d", .strategy = "keep_a"}); }),
            "sync error: conflict d is already dismissed");
  // One entry comes from resolving c and one from dismissing d; the two refused calls added none.
  EXPECT_EQ(entries(), 2);
}

TEST_F(ResolutionTest, MergeRecordsAnEmbeddedMemoryAndForgetsBoth) {
  // The winner "a" is there to be ignored: merge records the new memory as winner and forgets a
  // along with b.
  ResolveRequest req = request("merge", "a");
  req.new_text = "Bob moved from Paris to Berlin";
  // Read after SetUp, so that embedder calls made while storing a and b are not taken for the
  // merge's own.
  const int calls = embedder_->calls.load();
  const ConflictResolutionResult r = resolve_conflict(*db_, req);
  ASSERT_TRUE(r.new_memory_rid);
  EXPECT_EQ(r.winner_rid, r.new_memory_rid);
  EXPECT_TRUE(r.loser_tombstoned);
  EXPECT_EQ(status_of("a"), "tombstoned");
  EXPECT_EQ(status_of("b"), "tombstoned");

  const memories::Memory m = *memories::get_untracked(*db_, *r.new_memory_rid);
  EXPECT_EQ(m.text, "Bob moved from Paris to Berlin");
  EXPECT_EQ(m.memory_type, "semantic");
  EXPECT_EQ(m.namespace_, "people");
  EXPECT_EQ(m.metadata["merged_from"], nlohmann::json({"a", "b"}));
  EXPECT_EQ(m.metadata["conflict_id"], "c");
  // The merged text went through the embedder: its vector is not all zeros.
  EXPECT_GT(embedder_->calls.load(), calls);
  EXPECT_EQ(query_int(*db_, "SELECT embedding != zeroblob(length(embedding)) FROM memories "
                            "WHERE rid = '" + *r.new_memory_rid + "'"),
            1);
  nlohmann::json p = oplog_payload(*db_, "conflict_resolve", "c");
  EXPECT_EQ(p["winner_rid"], *r.new_memory_rid);
  // A merge forgets two memories, so the entry names no single loser even though loser_tombstoned
  // is true.
  EXPECT_TRUE(p["loser_rid"].is_null());
  EXPECT_EQ(p["new_text"], "Bob moved from Paris to Berlin");
}

TEST_F(ResolutionTest, MergeWithoutEmbedderWritesNothing) {
  // Replaces the fixture's database by one with no embedder set, so the memories and the conflict
  // have to be stored again.
  db_ = VexlorDB::open(":memory:", 8);
  store_memory(*db_, {.rid = "a"});
  store_memory(*db_, {.rid = "b"});
  put_conflict("c", "a", "b");
  ResolveRequest req = request("merge");
  req.new_text = "merged";
  const auto before = write_counts(*db_);
  EXPECT_THROW(resolve_conflict(*db_, req), VexlorDbError);
  EXPECT_EQ(write_counts(*db_), before);
  EXPECT_EQ(get_conflict(*db_, "c")->status, "open");

  // A vector from an embedder outside the engine is used as given.
  req.merged_embedding = testing::seeded_vector(8, 3);
  // Retries the same conflict, which works because the refused merge left it open.
  const ConflictResolutionResult r = resolve_conflict(*db_, req);
  EXPECT_EQ(get_conflict(*db_, "c")->winner_rid, r.new_memory_rid);
  EXPECT_EQ(query_int(*db_, "SELECT embedding != zeroblob(length(embedding)) FROM memories "
                            "WHERE rid = '" + *r.new_memory_rid + "'"),
            1);
}

TEST_F(ResolutionTest, DismissClosesOnceAndRefusesUnknown) {
  dismiss_conflict(*db_, "c", "same fact");
  // Repeating a dismissal raises no error, logs nothing and keeps the first note, "same fact".
  dismiss_conflict(*db_, "c", "again");
  const Conflict c = *get_conflict(*db_, "c");
  EXPECT_EQ(c.status, "dismissed");
  EXPECT_EQ(c.strategy, "keep_both");
  EXPECT_EQ(c.resolution_note, "same fact");
  EXPECT_EQ(c.winner_rid, std::nullopt);
  EXPECT_EQ(entries(), 1);
  nlohmann::json p = oplog_payload(*db_, "conflict_resolve", "c");
  EXPECT_EQ(p["dismissed"], true);
  EXPECT_EQ(p["strategy"], "keep_both");
  // Pins the number of keys in a dismissal's entry, so adding or dropping a field fails here.
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(status_of("a"), "active");

  EXPECT_EQ(error_text([&] { dismiss_conflict(*db_, "nope", std::nullopt); }),
            "conflict not found: nope");
  EXPECT_EQ(entries(), 1);
}

// On an encrypted database the entry holds the merged text and the note
// sealed; opened, it reads as built.
TEST(ResolutionEncryptedTest, EntryContentIsSealed) {
  auto db = VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 5));
  db->set_embedder(std::make_shared<FakeEmbedder>(8));
  store_memory(*db, {.rid = "a", .text = "Bob lives in Paris"});
  store_memory(*db, {.rid = "b", .text = "Bob lives in Berlin"});
  // A plain TEST cannot use the fixture's put_conflict, so the row is inserted in full.
  db->write([&](Connection& conn) {
    conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('c', 'minor', "
        "'low', 'a', 'b', 1.0, 'me', 'why', x'00', 'me')");
  });
  resolve_conflict(*db, {.conflict_id = "c", .strategy = "merge",
                         .new_text = "Bob moved to Berlin", .resolution_note = "Berlin now"});
  // Searches the stored payload as it is: in plaintext, "Bob moved to Berlin" would match '%to
  // Berlin%' and the note '%Berlin now%'.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve' AND "
                           "(payload LIKE '%to Berlin%' OR payload LIKE '%Berlin now%')"),
            0);
  nlohmann::json p = oplog_payload(*db, "conflict_resolve", "c");
  // Opens the sealed fields inside p itself, so the checks below read the plain text.
  open_sealed_payload(db->encryption(), p);
  EXPECT_EQ(p["new_text"], "Bob moved to Berlin");
  EXPECT_EQ(p["resolution_note"], "Berlin now");
}

}  // namespace
}  // namespace vexlordb::conflicts
