/*
 * Runs the detection of relation conflicts on in-memory databases filled through put_claim, whose
 * returned ids name the sides of the conflicts. The tests go from one database with a single
 * detector, to two databases that must agree on one conflict, to three detectors that must not
 * file a pair twice. The last one looks at the query plan behind the lookup of an edge's log
 * entry. Most tests depend on the order of their steps, because a conflict already filed changes
 * what later calls return.
 */
#include "conflicts/edge_conflicts.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "conflicts/claim_scan.h"
#include "conflicts/memory_scan.h"
#include "conflicts/scan_queries.h"
#include "conflicts/scan_test_support.h"
#include "engine/engine_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::put_claim;
using testing::query_int;

TEST(EdgeConflictsTest, DetectionTable) {
  auto db = VexlorDB::open(":memory:", 8);
  const std::string may = put_claim(*db, {"bob", "birthday", "may 1"});
  const std::string june = put_claim(*db, {"bob", "birthday", "june 2"});
  // Neither this value nor the next may become the other side: this one is tombstoned and is
  // dropped by the query, and the next has no target, so relate_values leaves it out.
  put_claim(*db, {.src = "bob", .rel_type = "birthday", .dst = "july 3", .tombstoned = 1});
  put_claim(*db, {.src = "bob", .rel_type = "birthday", .dst = "aug 4", .logged = false});  // extracted: no relate entry
  put_claim(*db, {"bob", "knows", "carl"});
  put_claim(*db, {"bob", "knows", "dora"});

  // Two values of "knows" do not contradict each other, as that relation may hold several. The
  // next call shows that "Birthday" does not meet the edges stored as "birthday".
  EXPECT_TRUE(detect_edge_conflicts(*db, "bob", "dora", "knows", "t").empty());
  EXPECT_TRUE(detect_edge_conflicts(*db, "bob", "june 2", "Birthday", "t").empty());

  const std::vector<Conflict> found =
      detect_edge_conflicts(*db, "bob", "june 2", "birthday", std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].conflict_type, "identity_fact");
  EXPECT_EQ(found[0].priority, "critical");
  // The side with the smaller id becomes memory_a, so this expects the id made first to sort
  // first.
  EXPECT_EQ(found[0].memory_a, may);
  EXPECT_EQ(found[0].memory_b, june);
  EXPECT_EQ(found[0].detection_reason,
            "Entity 'bob' has conflicting birthday values: 'may 1' vs 'june 2'");
  // The sides are passed in the opposite order on purpose, as the id must not depend on it.
  EXPECT_EQ(found[0].conflict_id, edge_conflict_id(june, may, "birthday"));
  // The same call again finds the pair already filed and returns nothing, and the row count below
  // stays at 1.
  EXPECT_TRUE(detect_edge_conflicts(*db, "bob", "june 2", "birthday", std::nullopt).empty());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 1);

  // A new edge whose relate entry is not logged yet, and no target given.
  put_claim(*db, {"bob", "favorite", "tea"});
  put_claim(*db, {.src = "bob", .rel_type = "favorite", .dst = "coffee", .logged = false});
  EXPECT_TRUE(detect_edge_conflicts(*db, "bob", "coffee", "favorite", std::nullopt).empty());
  // The given target names the side that the log could not name a moment ago, so the same edge now
  // conflicts with "tea".
  const std::vector<Conflict> preference =
      detect_edge_conflicts(*db, "bob", "coffee", "favorite", "peer-edge");
  ASSERT_EQ(preference.size(), 1u);
  EXPECT_EQ(preference[0].conflict_type, "preference");
  EXPECT_EQ(preference[0].priority, "high");
}

TEST(EdgeConflictsTest, TwoDatabasesNameOneConflict) {
  EXPECT_EQ(edge_conflict_id("a", "b", "email"), edge_conflict_id("b", "a", "email"));
  EXPECT_NE(edge_conflict_id("a", "b", "email"), edge_conflict_id("a", "b", "phone"));
  // Both triples join to the same text, "abcx"; only the lengths in front keep their ids apart.
  EXPECT_NE(edge_conflict_id("ab", "c", "x"), edge_conflict_id("a", "bc", "x"));
  const std::string id = edge_conflict_id("a", "b", "email");
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the first digit of the third group, which
  // holds the version: 8 digits, a hyphen, 4 digits and a hyphen come before it.
  EXPECT_EQ(id[14], '8');

  // Each database holds one side first and receives the other.
  auto one = VexlorDB::open(":memory:", 8);
  auto two = VexlorDB::open(":memory:", 8);
  const std::string x = put_claim(*one, {"eve", "email", "e@x"});
  const std::string y = put_claim(*two, {"eve", "email", "e@y"});
  // The edge from the other database is inserted under the id it has there, since both databases
  // must name the sides alike. Here it gets no "relate" entry, so the detection below depends on y
  // being passed as the target.
  one->write([&](Connection& c) {
    c.execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES (?1, 'eve', "
        "'e@y', 'email', 2)",
        y);
  });
  two->write([&](Connection& c) {
    c.execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES (?1, 'eve', "
        "'e@x', 'email', 2)",
        x);
    // This database also logs the entry, so the two cover a received edge with and without its log
    // entry.
    two->log_op_in_tx(c, "relate", x, {{"src", "eve"}, {"dst", "e@x"}, {"rel_type", "email"}},
                      std::nullopt, std::nullopt, 0);
  });
  const auto a = detect_edge_conflicts(*one, "eve", "e@y", "email", y);
  const auto b = detect_edge_conflicts(*two, "eve", "e@x", "email", x);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // One conflict, its sides in rid order and its values in theirs, on both.
  EXPECT_EQ(a[0].conflict_id, b[0].conflict_id);
  EXPECT_EQ(std::tie(a[0].memory_a, a[0].memory_b, a[0].detection_reason),
            std::tie(b[0].memory_a, b[0].memory_b, b[0].detection_reason));
  EXPECT_EQ(a[0].memory_a, std::min(x, y));
  // Either id may sort first, so the expected text follows the comparison instead of assuming an
  // order.
  EXPECT_EQ(a[0].detection_reason,
            x < y ? "Entity 'eve' has conflicting email values: 'e@x' vs 'e@y'"
                  : "Entity 'eve' has conflicting email values: 'e@y' vs 'e@x'");
}

// The claim scan, the relation detector of the memory scan and a
// replicated relation each name the sides of a pair of values their own
// way; whichever sees the pair first, it gives one conflict, and a row an
// earlier build left under the claim scan's names blocks the others.
TEST(EdgeConflictsTest, OnePairOfValuesGivesOneConflict) {
  enum Detector { kClaimScan, kRelationDetector, kReplicatedRelate };
  for (bool from_memories : {false, true}) {
    // next_permutation visits every order only when it starts from the sorted one, which the
    // ascending enumerators give. Six orders, with and without source memories and with and
    // without an earlier row, make 24 runs, each on a new database.
    std::array<Detector, 3> order = {kClaimScan, kRelationDetector, kReplicatedRelate};
    do {
      for (bool earlier_row : {false, true}) {
        SCOPED_TRACE(str_cat(from_memories, " ", order[0], order[1], order[2], " ", earlier_row));
        auto db = VexlorDB::open(":memory:", 8);
        // With a source, the earlier row below names its sides by memory id; without one, by a
        // name built from subject, relation and value.
        auto source = [&](const char* rid) {
          return from_memories ? std::optional<std::string>(rid) : std::nullopt;
        };
        put_claim(*db, {.src = "alice", .rel_type = "favorite", .dst = "tea",
                        .source_memory_rid = source("m-tea")});
        const std::string coffee = put_claim(
            *db, {.src = "alice", .rel_type = "favorite", .dst = "coffee",
                  .source_memory_rid = source("m-coffee")});
        if (earlier_row) {
          // No conflict id is passed, and the sides are not edge ids, so the replicated relation
          // can recognise this row only by its pair of values.
          create_conflict(*db, {ConflictType::kIdentityFact,
                                from_memories ? "m-coffee" : "claim:alice:favorite:coffee",
                                from_memories ? "m-tea" : "claim:alice:favorite:tea", "alice",
                                "favorite", "Claim conflict: an earlier build's"});
        }
        for (Detector d : order) {
          if (d == kClaimScan) scan_claim_conflicts(*db, 5);
          if (d == kRelationDetector) scan_conflicts(*db);
          if (d == kReplicatedRelate) {
            detect_edge_conflicts(*db, "alice", "coffee", "favorite", coffee);
          }
        }
        // The count is 1 whether the row came from the earlier build or from the first detector to
        // run; the detectors after it must add nothing.
        EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 1);
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The lookup reads the index of relate entries, never the whole log; a
// payload that is not JSON neither matches nor breaks it.
TEST(EdgeConflictsTest, EdgeLookupUsesTheIndexOfRelateEntries) {
  auto db = VexlorDB::open(":memory:", 8);
  const std::string edge = put_claim(*db, {"bob", "email", "b@x"});
  db->write([&](Connection& c) {
    // The bad row goes in before the lookups, so both the matching and the non-matching one run
    // with it in the log.
    c.execute("INSERT INTO oplog (op_id, op_type, timestamp, payload, hlc) VALUES ('bad', "
              "'relate', 0, 'not json', x'00')");
  });
  ConnectionGuard c = db->writer();
  EXPECT_EQ(find_memory_for_edge(*c, "bob", "b@x", "email"), edge);
  EXPECT_EQ(find_memory_for_edge(*c, "bob", "b@y", "email"), std::nullopt);
  // Column 3 of SQLite's plan output is the text of a step. The steps must name the index and must
  // not mention a temporary B-tree, which SQLite would build to sort rows that the index does not
  // deliver in order.
  Statement plan = c->prepare(str_cat("EXPLAIN QUERY PLAN ", kEdgeRelateLookup));
  std::string details;
  while (plan.step()) details += plan.column_text(3) + "\n";
  EXPECT_NE(details.find("idx_oplog_relate_edge"), std::string::npos) << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

}  // namespace
}  // namespace vexlordb::conflicts
