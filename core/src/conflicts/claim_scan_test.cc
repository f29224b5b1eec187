/*
 * Runs scan_claim_conflicts over small in-memory stores and checks what it files, what it leaves
 * alone and what it changes. Claims, policies, aliases and graph links are written first, because
 * the scan judges only what is stored when it is called. Two table tests give each row a store of
 * its own, so a conflict filed for one row cannot suppress the next. The other two tests follow
 * the closing of a succession, the polarity pass and the limit. Several checks scan the same store
 * twice, since conflicts already on record change what a later scan returns.
 */
#include "conflicts/claim_scan.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "conflicts/resolution.h"
#include "conflicts/scan_test_support.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::ClaimRow;
using testing::put_claim;
using testing::query_int;
using testing::oplog_payload;

// Must run before the scan and outside another write, as it takes the writer itself. An `overlap`
// of 1 makes the scan skip the relation. `severity` becomes the priority of an undated pair only
// when `temporal` is 1; with 0 the pair gets "medium".
void policy(VexlorDB& db, const std::string& rel, const std::string& ns, int overlap,
            int temporal, const std::string& severity) {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO relation_policies (relation_type, namespace, overlap_allowed, "
        "temporal_required, missing_time_severity) VALUES (?1, ?2, ?3, ?4, ?5)",
        rel, ns, overlap, temporal, severity);
  });
}

TEST(ClaimScanTest, DetectionTable) {
  struct Case {
    const char* name;
    std::function<void(VexlorDB&)> setup;
    std::vector<ClaimRow> claims;
    std::optional<std::string> priority;  // none: no conflict
    // Compared as a suffix of the detection reason, and only in rows that expect a conflict.
    std::string reason_tail;
  };
  const auto none = [](VexlorDB&) {};
  // Without arguments the claim is undated; a start without an end counts as an open window.
  const auto acme = [](std::optional<double> f = {}, std::optional<double> t = {}) {
    return ClaimRow{.src = "alice", .rel_type = "ceo_of", .dst = "acme", .valid_from = f, .valid_to = t};
  };
  const auto globex = [](std::optional<double> f = {}, std::optional<double> t = {}) {
    return ClaimRow{.src = "alice", .rel_type = "ceo_of", .dst = "globex", .valid_from = f, .valid_to = t};
  };
  // The windows decide the dated rows. For 10 to open against 20 to 30, neither ends by the
  // other's start, so they overlap and give "high". For 10 to 20 against 20 to open, the first end
  // equals the second start, which is a succession and files nothing.
  const Case cases[] = {
      {"undated, the built-in row", none, {acme(), globex()}, "medium",
       "[same_subject_same_relation_distinct_object, missing_temporal_qualifier]"},
      {"overlap allowed", [](VexlorDB& db) { policy(db, "ceo_of", "*", 1, 0, "low"); },
       {acme(), globex()}, std::nullopt, ""},
      {"namespace row wins",
       [](VexlorDB& db) {
         // The two rows differ only in severity, so the expected "high" shows that the row for
         // "default" was used and not the star row.
         policy(db, "ceo_of", "*", 0, 1, "medium");
         policy(db, "ceo_of", "default", 0, 1, "high");
       },
       {acme(), globex()}, "high", ""},
      {"only the star row", [](VexlorDB& db) { policy(db, "ceo_of", "*", 0, 1, "low"); },
       {acme(), globex()}, "low", ""},
      {"dates not required", [](VexlorDB& db) { policy(db, "ceo_of", "*", 0, 0, "high"); },
       {acme(), globex()}, "medium", ""},
      {"overlapping windows", none, {acme(10.0), globex(20.0, 30.0)}, "high",
       "[same_subject_same_relation_distinct_object, overlapping_validity_windows]"},
      {"touching windows", none, {acme(10.0, 20.0), globex(20.0)}, std::nullopt, ""},
      {"other namespace", none,
       {acme(), ClaimRow{.src = "alice", .rel_type = "ceo_of", .dst = "globex", .namespace_ = "work"}}, std::nullopt, ""},
      {"hypothetical", none,
       {acme(), ClaimRow{.src = "alice", .rel_type = "ceo_of", .dst = "globex", .modality = "hypothetical"}},
       std::nullopt, ""},
      {"tombstoned", none, {acme(), ClaimRow{.src = "alice", .rel_type = "ceo_of", .dst = "globex", .tombstoned = 1}},
       std::nullopt, ""},
      {"aliases of one entity",
       [](VexlorDB& db) {
         // "acme" has no alias and stands for itself, so both objects resolve to "acme" and the
         // pair is dropped inside the write, before a conflict is built.
         db.write([](Connection& c) {
           c.execute(
               "INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) "
               "VALUES ('globex', 'acme', 'default', 1)");
         });
       },
       {acme(), globex()}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto db = VexlorDB::open(":memory:", 8);
    c.setup(*db);
    for (const ClaimRow& row : c.claims) put_claim(*db, row);
    // A limit of 5 is more than the single pair a row can give, so an empty result means the pair
    // was ruled out, not cut off.
    const std::vector<Conflict> found = scan_claim_conflicts(*db, 5);
    if (!c.priority) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].priority, *c.priority) << c.name;
    // The priority is set before the conflict is created, so the returned, stored and logged
    // values must agree.
    EXPECT_EQ(get_conflict(*db, found[0].conflict_id)->priority, *c.priority) << c.name;
    // A replica rebuilds the conflict from its entry: it carries the same priority.
    EXPECT_EQ(oplog_payload(*db, "conflict_detect", found[0].conflict_id)["priority"], *c.priority)
        << c.name;
    EXPECT_EQ(found[0].conflict_type, "identity_fact") << c.name;
    // The sides follow the text order of the objects, and a claim with no source memory is named
    // by its triple.
    EXPECT_EQ(found[0].memory_a, "claim:alice:ceo_of:acme") << c.name;
    EXPECT_EQ(found[0].memory_b, "claim:alice:ceo_of:globex") << c.name;
    EXPECT_TRUE(found[0].detection_reason.starts_with(
        "Claim conflict: alice has different ceo_of values: 'acme' vs 'globex'. Reasons: "))
        << found[0].detection_reason;
    EXPECT_TRUE(found[0].detection_reason.ends_with(c.reason_tail)) << c.name;
    // An undated pair already on record is dropped while reading. A dated one still reaches the
    // writer, where it could close a succession, and is stopped there by the same lookup.
    EXPECT_TRUE(scan_claim_conflicts(*db, 5).empty()) << c.name;
  }
}

// Only a relation of one value at a time, of a subject that is not a
// value, and between two memories.
TEST(ClaimScanTest, OnlyOneValuedRelationsOfASubject) {
  struct Case {
    const char* name;
    std::string src, rel_type;
    std::optional<int> overlap_allowed;  // the relation's policy; none: no row
    std::optional<std::string> memory_1, memory_2;
    bool filed;
  };
  // The first four rows show that a policy row overrides the relation's default in both
  // directions. In the last row both sides would be "m1", so nothing is recorded.
  const Case cases[] = {
      {"a relation of several values", "alice", "reports_to", std::nullopt, {}, {}, false},
      {"made one-valued by its policy", "alice", "reports_to", 0, {}, {}, true},
      {"an identity fact", "alice", "lives_in", std::nullopt, "m1", "m2", true},
      {"an identity fact of several values by policy", "alice", "lives_in", 1, {}, {}, false},
      {"a value for a subject", "December", "lives_in", std::nullopt, {}, {}, false},
      {"an amount for a subject", "13764 EUR", "lives_in", std::nullopt, {}, {}, false},
      // The person a store is about is named by many of its memories.
      {"a subject many memories name", "Office", "lives_in", std::nullopt, {}, {}, true},
      {"both values from one memory", "alice", "lives_in", std::nullopt, "m1", "m1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = VexlorDB::open(":memory:", 8);
    if (c.overlap_allowed) policy(*db, c.rel_type, "*", *c.overlap_allowed, 0, "low");
    // 20 memories link "Office", as many as make a hub for the memory scan.
    db->with_graph_write([](GraphIndex& g) {
      // Ids run from m100 to m119, apart from the "m1" and "m2" used as claim sources.
      for (int i = 0; i < 20; ++i) g.link_memory(str_cat("m", i + 100), "Office");
    });
    // "Oslo" sorts before "Perth", so memory_1 is expected as memory_a.
    put_claim(*db, {.src = c.src, .rel_type = c.rel_type, .dst = "Oslo",
                    .source_memory_rid = c.memory_1});
    put_claim(*db, {.src = c.src, .rel_type = c.rel_type, .dst = "Perth",
                    .source_memory_rid = c.memory_2});
    const std::vector<Conflict> found = scan_claim_conflicts(*db, 5);
    // Stops the test on a mismatch, because found[0] is read below.
    ASSERT_EQ(found.size(), c.filed ? 1u : 0u);
    if (c.memory_1 && c.filed) {
      EXPECT_EQ(found[0].memory_a, *c.memory_1);
      EXPECT_EQ(found[0].memory_b, *c.memory_2);
    }
  }
}

TEST(ClaimScanTest, SuccessionClosesTheEarlierClaimEverywhere) {
  auto db = VexlorDB::open(":memory:", 8);
  put_claim(*db, {.src = "alice", .rel_type = "ceo_of", .dst = "acme", .valid_from = 10.0});
  // The window ends at 5, before acme's start at 10, and that alone makes this a succession: acme
  // is open, so a later end would overlap. acme starts first (10 < 20) and is closed at 20.
  put_claim(*db, {.src = "alice", .rel_type = "ceo_of", .dst = "globex", .valid_from = 20.0, .valid_to = 5.0});
  put_claim(*db, {.src = "alice", .rel_type = "ceo_of", .dst = "acme", .namespace_ = "other"});
  EXPECT_TRUE(scan_claim_conflicts(*db, 5).empty());
  // The closing update does not filter by namespace, so the open acme claim in "other" gets the
  // same end, giving 2.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims WHERE dst = 'acme' AND valid_to = 20"), 2);
}

TEST(ClaimScanTest, PolarityAndLimits) {
  auto db = VexlorDB::open(":memory:", 8);
  put_claim(*db, {.src = "bob", .rel_type = "likes", .dst = "jazz", .source_memory_rid = "m1"});
  put_claim(*db, {.src = "bob", .rel_type = "likes", .dst = "jazz", .polarity = -1, .source_memory_rid = "m2"});
  put_claim(*db, {.src = "bob", .rel_type = "likes", .dst = "rock", .polarity = 1});
  // The positive rock claim names no memory, so this pair is skipped although its polarities
  // clash.
  put_claim(*db, {.src = "bob", .rel_type = "likes", .dst = "rock", .polarity = -1, .source_memory_rid = "m3"});
  EXPECT_TRUE(scan_claim_conflicts(*db, 0).empty());
  // Liking jazz and rock is no contradiction (likes holds several values);
  // liking and not liking jazz is, with both memories.
  const std::vector<Conflict> found = scan_claim_conflicts(*db, 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].memory_a, "m1");
  EXPECT_EQ(found[0].memory_b, "m2");
  EXPECT_EQ(found[0].priority, "high");
  EXPECT_EQ(found[0].detection_reason,
            "Polarity contradiction: 'bob' has both positive and negative claims for likes "
            "\u2192 jazz. Reasons: [polarity_contradiction]");

  auto many = VexlorDB::open(":memory:", 8);
  for (const char* src : {"x", "y", "z"}) {
    // Each subject has one pair of values, so the store holds three possible conflicts.
    for (const char* dst : {"a", "b"}) put_claim(*many, {src, "email", dst});
  }
  EXPECT_EQ(scan_claim_conflicts(*many, 2).size(), 2u);
  // The two pairs filed before are passed over without using up the limit, which leaves the third.
  EXPECT_EQ(scan_claim_conflicts(*many, 2).size(), 1u);
}

}  // namespace
}  // namespace vexlordb::conflicts
