/*
 * Runs the filing against an in-memory database whose rows the fixture inserts directly. Claims
 * join a proposition to moves through output edges, and the tests then count and inspect the
 * adversarial instances left behind. Each test seeds its claims before calling the filing inside a
 * write transaction. Covered are the choice of moves, the limit of one contradiction instance per
 * move, and a refused insert.
 */
#include "claims/adversarial.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "claims/propositions.h"
#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

using testing::query_int;

class AdversarialFilingTest : public ::testing::Test {
 protected:
  // The two propositions differ only in their destination, which is enough to give them separate
  // ids.
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    p1_ = proposition("b");
    p2_ = proposition("c");
  }

  std::string proposition(const std::string& dst) {
    return db_->write([&](Connection& c) {
      return ensure_proposition(c, "a", "r", dst, "default", 1.0);
    });
  }
  // A claim of `prop`; tombstoned and other-regime claims still count.
  void claim(const std::string& id, const std::string& prop, const std::string& regime = "default",
             int tombstoned = 0) {
    // The id doubles as src, so claims with different ids cannot collide on the table's unique key
    // even though dst and rel_type are fixed. Only proposition_id ties the row to its proposition.
    db_->writer()->execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, "
        "regime_tag, tombstoned) VALUES (?1, ?1, 'b', 'r', 1.0, ?2, ?3, ?4)",
        id, prop, regime, tombstoned);
  }
  void output(const std::string& move_id, const std::string& claim_id,
              const std::string& role = "output") {
    // OR IGNORE lets one move be given several outputs: the second call for "m1" keeps its event
    // row and only adds an edge.
    db_->writer()->execute(
        "INSERT OR IGNORE INTO move_events (move_id, move_type, operator_version, actor_id, "
        "observability, created_at, hlc, origin_actor) "
        "VALUES (?1, 'analogy', 'v1', 'me', 'observed', 1.0, x'00', 'me')",
        move_id);
    db_->writer()->execute(
        "INSERT INTO move_output_edge (move_id, claim_id, output_role) VALUES (?1, ?2, ?3)",
        move_id, claim_id, role);
  }
  // The instance id is the move id followed by via, so a second row for the same pair needs the
  // first one deleted.
  void instance(const std::string& move_id, const std::string& via, const std::string& status) {
    db_->writer()->execute(
        "INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, "
        "discovered_at, created_at) VALUES (?1, ?2, ?3, ?4, 1.0, 1.0)",
        move_id + via, move_id, status, via);
  }
  void file(const std::string& prop) {
    db_->write([&](Connection& c) { file_adversarial_candidates(c, prop); });
  }
  // The condition is pasted into the SQL as it stands; "1" is true for every row and so counts the
  // whole table.
  int64_t count(const std::string& where) {
    return query_int(*db_, "SELECT COUNT(*) FROM move_adversarial_instance WHERE " + where);
  }

  std::shared_ptr<VexlorDB> db_;
  std::string p1_, p2_;
};

// m1 reaches p1 over three edges and must still yield one row, m2 only through a tombstoned claim
// of another regime. m3 belongs to p2, and the edge of m4 has no claim row to join, which leaves
// two instances.
TEST_F(AdversarialFilingTest, FilesOneCandidatePerMoveOfTheProposition) {
  claim("c1", p1_);
  claim("c2", p1_, "other-regime", 1);
  claim("c3", p2_);
  output("m1", "c1");
  output("m1", "c2");
  output("m1", "c1", "secondary");
  output("m2", "c2");
  output("m3", "c3");  // another proposition's move
  output("m4", "no-such-claim");

  const double before = now_secs();
  file(p1_);
  EXPECT_EQ(count("1"), 2);
  EXPECT_EQ(count("move_id IN ('m1', 'm2') AND status = 'candidate' AND discovered_via = "
                  "'contradiction' AND discovered_at = created_at AND generalized_lesson IS NULL "
                  "AND lesson_scope_json IS NULL AND curation_actor_id IS NULL"),
            2);
  EXPECT_EQ(count("discovered_at >= " + std::to_string(before - 1)), 2);
  // The clock is read once per filing, so all its rows share one time.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(DISTINCT discovered_at) FROM move_adversarial_instance"),
            1);
  ConnectionGuard c = db_->writer();
  Statement st = c->prepare(
      "SELECT traced_root_cause, length(instance_id), substr(instance_id, 15, 1) FROM "
      "move_adversarial_instance WHERE move_id = 'm1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), str_cat("auto-generated: proposition ", p1_,
                                       " contest flag transitioned for move m1"));
  // The textual UUID layout: 36 characters, with the version digit at position 15, after 8 + 1 + 4
  // + 1 others.
  EXPECT_EQ(st.column_int64(1), 36);
  EXPECT_EQ(st.column_text(2), "7");
}

TEST_F(AdversarialFilingTest, ExistingContradictionInstanceInAnyStatusPreventsFiling) {
  const struct {
    const char* via;
    const char* status;
    int64_t new_instances;
  } cases[] = {
      {"contradiction", "candidate", 0},
      {"contradiction", "confirmed", 0},
      {"contradiction", "rejected", 0},
      {"human_audit", "candidate", 1},
      {"retraction", "confirmed", 1},
  };
  claim("c1", p1_);
  output("m1", "c1");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.via) + "/" + c.status);
    db_->writer()->exec("DELETE FROM move_adversarial_instance");
    instance("m1", c.via, c.status);
    file(p1_);
    // The seeded row is subtracted. With "human_audit" the table ends at 2 rows, so 1 is new.
    EXPECT_EQ(count("1") - 1, c.new_instances);
  }
}

TEST_F(AdversarialFilingTest, MoveSharedByTwoPropositionsIsFiledOnceByTheFirst) {
  claim("c1", p1_);
  claim("c2", p2_);
  output("m1", "c1");
  output("m1", "c2");
  file(p1_);
  file(p2_);
  file(p1_);
  EXPECT_EQ(count("1"), 1);
  // The stored cause names p1, which shows that the filing for p2 neither replaced nor reworded
  // the row.
  EXPECT_EQ(count("traced_root_cause LIKE '%proposition " + p1_ + " %'"), 1);
}

TEST_F(AdversarialFilingTest, NoOutputEdgesWritesNothing) {
  claim("c1", p1_);
  file(p1_);
  EXPECT_EQ(count("1"), 0);
}

TEST_F(AdversarialFilingTest, FailedInsertStopsTheFilingAndIsReported) {
  claim("c1", p1_);
  output("m1", "c1");
  output("m2", "c1");
  // A temporary trigger belongs to the connection that creates it, so it is made on the writer,
  // where the filing runs.
  db_->writer()->exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON move_adversarial_instance BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END");
  const std::string error = testing::error_text([&] { file(p1_); });
  EXPECT_NE(error.find("refused by test"), std::string::npos) << error;
  EXPECT_EQ(count("1"), 0);
}

}  // namespace
}  // namespace vexlordb::claims
