#include "conflicts/relation_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "base/strings.h"
#include "conflicts/claim_scan.h"
#include "conflicts/edge_conflicts.h"
#include "conflicts/memory_scan.h"
#include "conflicts/scan_test_support.h"
#include "engine/engine_test_support.h"

namespace vexlordb::conflicts {
namespace {

using testing::put_claim;
using testing::query_int;

void put_policy(VexlorDB& db, const std::string& rel, const std::string& ns, int overlap) {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO relation_policies (relation_type, namespace, overlap_allowed) VALUES (?1, "
        "?2, ?3)",
        rel, ns, overlap);
  });
}

TEST(RelationPolicyTest, WhichRelationsHoldOneValue) {
  auto db = VexlorDB::open(":memory:", 8);
  put_policy(*db, "born_in", "*", 1);
  put_policy(*db, "works_at", "team", 0);
  put_policy(*db, "spouse", "*", 0);
  put_policy(*db, "spouse", "team", 1);
  struct Case {
    const char* rel_type;
    const char* namespace_;
    bool one;
  };
  const Case cases[] = {
      // The built-in rows.
      {"ceo_of", "default", true}, {"married_to", "default", true},
      {"headquartered_in", "default", true}, {"works_at", "default", false},
      {"founded", "default", false}, {"speaks", "default", false},
      // No row of either kind.
      {"lives_in", "default", true}, {"favorite", "default", true}, {"prefers", "default", true},
      {"likes", "default", false}, {"dislikes", "default", false}, {"knows", "default", false},
      {"Lives_in", "default", false},
      // The database's rows win, the namespace's over '*'.
      {"born_in", "default", false}, {"works_at", "team", true}, {"spouse", "default", true},
      {"spouse", "team", false},
  };
  {
    ConnectionGuard conn = db->reader();
    for (const Case& c : cases) {
      EXPECT_EQ(holds_one_value(*conn, c.rel_type, c.namespace_), c.one)
          << c.rel_type << " in " << c.namespace_;
    }
    const std::optional<RelationPolicy> ceo = relation_policy(*conn, "ceo_of", "default");
    ASSERT_TRUE(ceo);
    EXPECT_TRUE(ceo->temporal_required);
    EXPECT_EQ(ceo->missing_time_severity, "medium");
    EXPECT_FALSE(relation_policy(*conn, "lives_in", "default"));
  }
  // The built-in rows are applied, never written.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM relation_policies"), 4);
}

// The three detectors of conflicts between relation values, each fed as it
// meets them: edges with their "relate" entries for the memory scan, claims
// for the claim scan, a peer's relation arriving for the edge conflicts.
enum class Detector { kRelationDetector, kClaimScan, kReplicatedRelate };
constexpr Detector kDetectors[] = {Detector::kRelationDetector, Detector::kClaimScan,
                                   Detector::kReplicatedRelate};

const char* name_of(Detector d) {
  switch (d) {
    case Detector::kRelationDetector: return "relation detector";
    case Detector::kClaimScan: return "claim scan";
    case Detector::kReplicatedRelate: return "replicated relate";
  }
  return "";
}

class Values {
 public:
  Values(Detector d, std::string rel_type) : d_(d), rel_type_(std::move(rel_type)) {}

  VexlorDB& db() { return *db_; }

  // Alice's value `dst`, recorded at `at`; a replicated relation is
  // detected as it arrives.
  void add(const std::string& dst, double at) {
    const std::string edge =
        put_claim(*db_, {.src = "alice", .rel_type = rel_type_, .dst = dst, .created_at = at});
    value_of_[edge] = dst;
    value_of_[str_cat("claim:alice:", rel_type_, ":", dst)] = dst;
    if (d_ == Detector::kReplicatedRelate) {
      detect_edge_conflicts(*db_, "alice", dst, rel_type_, std::nullopt);
    }
  }

  void scan() {
    if (d_ == Detector::kRelationDetector) scan_conflicts(*db_);
    if (d_ == Detector::kClaimScan) scan_claim_conflicts(*db_, 50);
  }

  // The pairs of values the stored conflicts join, each in text order.
  std::set<std::pair<std::string, std::string>> pairs() {
    std::set<std::pair<std::string, std::string>> out;
    for (const Conflict& c : get_conflicts(*db_, {}, 1000)) {
      out.insert(std::minmax(value_of_.at(c.memory_a), value_of_.at(c.memory_b)));
    }
    return out;
  }

 private:
  Detector d_;
  std::string rel_type_;
  std::shared_ptr<VexlorDB> db_ = VexlorDB::open(":memory:", 8);
  std::map<std::string, std::string> value_of_;  // by the name of its side
};

// Every detector asks the one policy; the relation detector and edge
// conflicts keep classify_conflict's kind, minor for a relation it does
// not name, the claim scan its identity_fact.
TEST(RelationConflictsTest, EveryDetectorAsksThePolicy) {
  struct Case {
    const char* name;
    const char* rel_type;
    std::optional<int> overlap_allowed;  // a database row ('*'); none: no row
    std::optional<std::string> kind;     // of a relate pair; none: nothing filed
  };
  const Case cases[] = {
      {"works_at", "works_at", {}, {}},
      {"founded", "founded", {}, {}},
      {"speaks", "speaks", {}, {}},
      {"likes", "likes", {}, {}},
      {"born_in", "born_in", {}, "minor"},
      {"married_to", "married_to", {}, "minor"},
      {"ceo_of", "ceo_of", {}, "minor"},
      {"headquartered_in", "headquartered_in", {}, "minor"},
      {"spouse", "spouse", {}, "identity_fact"},
      {"lives_in", "lives_in", {}, "identity_fact"},
      {"favorite", "favorite", {}, "preference"},
      {"born_in, a row allows overlap", "born_in", 1, {}},
      {"works_at, a row forbids overlap", "works_at", 0, "identity_fact"},
  };
  for (Detector d : kDetectors) {
    for (const Case& c : cases) {
      SCOPED_TRACE(str_cat(name_of(d), ": ", c.name));
      Values values(d, c.rel_type);
      if (c.overlap_allowed) put_policy(values.db(), c.rel_type, "*", *c.overlap_allowed);
      values.add("Oslo", 1);
      values.add("Rome", 2);
      values.scan();
      const std::vector<Conflict> found = get_conflicts(values.db(), {}, 10);
      if (!c.kind) {
        EXPECT_TRUE(found.empty());
        continue;
      }
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].conflict_type, d == Detector::kClaimScan ? "identity_fact" : *c.kind);
      EXPECT_EQ(found[0].rel_type, c.rel_type);
    }
  }
}

// n values give n - 1 conflicts, each between a value and the one recorded
// just before it (time order, not text order), whether the values are
// found at once or one at a time; an open conflict between older values
// never holds back the newest.
TEST(RelationConflictsTest, ValuesArePairedInTheOrderTheyWereRecorded) {
  for (Detector d : kDetectors) {
    for (bool one_at_a_time : {false, true}) {
      if (d == Detector::kReplicatedRelate && !one_at_a_time) continue;  // arrives one by one
      for (int n : {2, 3, 5, 8}) {
        SCOPED_TRACE(str_cat(name_of(d), one_at_a_time ? ", one at a time, " : ", at once, ", n));
        Values values(d, "born_in");
        std::set<std::pair<std::string, std::string>> consecutive;
        std::string previous;
        for (int i = 0; i < n; ++i) {
          // Neither text order nor its reverse is the order of recording.
          const std::string dst = str_cat("place ", static_cast<char>('a' + i * 5 % 8));
          values.add(dst, 10 + i);
          if (one_at_a_time) values.scan();
          if (i > 0) consecutive.insert(std::minmax(previous, dst));
          previous = dst;
        }
        values.scan();
        EXPECT_EQ(values.pairs(), consecutive);
      }
    }
  }
  // Values recorded at one time are taken in text order.
  for (Detector d : kDetectors) {
    SCOPED_TRACE(name_of(d));
    Values values(d, "spouse");
    for (const char* dst : {"bea", "ada", "cy"}) values.add(dst, 5);
    values.scan();
    EXPECT_EQ(values.pairs(), (std::set<std::pair<std::string, std::string>>{
                                  {"ada", "bea"}, {"bea", "cy"}}));
  }
}

}  // namespace
}  // namespace vexlordb::conflicts
