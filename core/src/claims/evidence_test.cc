/*
 * Checks the evidence arithmetic on hand-built rows and the claim query on an in-memory database.
 * The arithmetic tests build rows with claim(), borrow them through group_of() and compare against
 * omegas written out as 1 / (sum of terms), so a failing case shows which term moved. The database
 * tests insert claims with raw SQL, which lets them store values that the reader must filter out,
 * convert or reject.
 */
#include "claims/evidence.h"

#include <gtest/gtest.h>

#include <limits>

#include "claims/propositions.h"
#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

// Builds a row from just the fields the weights depend on. Every row gets the same id and
// polarity, which is harmless because compute_omegas and accumulate_mass read neither.
ClaimRow claim(std::string extractor, std::vector<std::string> lineage = {},
               bool self_generated = false, double weight = 1.0) {
  ClaimRow row;
  row.claim_id = "c";
  row.polarity = 1;
  row.weight = weight;
  row.extractor = std::move(extractor);
  row.source_lineage = std::move(lineage);
  row.self_generated = self_generated;
  return row;
}

// The group points into `rows`, so the vector has to stay alive and unchanged for as long as the
// group is used. Passing a temporary vector is valid only if the group is consumed within the same
// full expression.
ClaimGroup group_of(const std::vector<ClaimRow>& rows) {
  ClaimGroup group;
  for (const ClaimRow& r : rows) group.push_back(&r);
  return group;
}

// Most cases isolate one term, and the last adds all three: 1.5 for the shared lineage, 0.3 for
// the extractor and 0.7 for self-generation make 2.5, the largest divisor possible.
TEST(IndependenceWeightTest, TermsDiscountSharedEvidence) {
  const struct {
    const char* name;
    std::vector<ClaimRow> rows;
    std::vector<double> omegas;
  } cases[] = {
      {"single claim keeps full weight whatever it carries",
       {claim("x", {"a", "b"}, true)},
       {1.0}},
      {"same extractor, nothing else shared",
       {claim("x"), claim("x")},
       {1 / 1.3, 1 / 1.3}},
      {"different extractors, one shared lineage entry",
       {claim("x", {"l"}), claim("y", {"l"})},
       {1 / 1.5, 1 / 1.5}},
      {"two self-generated claims",
       {claim("x", {}, true), claim("y", {}, true)},
       {1 / 1.7, 1 / 1.7}},
      {"one self-generated claim among others",
       {claim("x", {}, true), claim("y"), claim("z")},
       {1.0, 1.0, 1.0}},
      {"partial lineage overlap: s counts only shared entries, D all entries",
       // Entries a, b, c (D = 3); a is shared.
       {claim("x", {"a", "b"}), claim("y", {"a"}), claim("z", {"c"})},
       {1 / (1 + 0.5 / 3), 1 / (1 + 0.5 / 3), 1.0}},
      {"extractor term divides by the other claims",
       {claim("x"), claim("x"), claim("y")},
       {1 / 1.15, 1 / 1.15, 1.0}},
      {"every term at once",
       {claim("x", {"l"}, true), claim("x", {"l"}, true)},
       {1 / 2.5, 1 / 2.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> omegas = compute_omegas(group_of(c.rows));
    // Fatal on a mismatch, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(omegas.size(), c.omegas.size());
    for (size_t i = 0; i < omegas.size(); ++i) EXPECT_DOUBLE_EQ(omegas[i], c.omegas[i]) << i;
  }
  EXPECT_TRUE(compute_omegas({}).empty());
}

TEST(IndependenceWeightTest, MassAndDistinctSources) {
  // Entry b is shared and a is not, so each x claim has the divisor 1 + 0.5 * 1 / 2 + 0.3 * 1 / 2
  // = 1.4, while y keeps omega 1. The mass is 2 / 1.4 + 4 / 1.4 + 1, about 5.286, and the distinct
  // entries are a and b.
  const std::vector<ClaimRow> rows = {claim("x", {"a", "b"}, false, 2.0),
                                      claim("x", {"b"}, false, 4.0), claim("y", {}, false, 1.0)};
  const std::vector<double> omegas = compute_omegas(group_of(rows));
  EXPECT_DOUBLE_EQ(accumulate_mass(group_of(rows)),
                   omegas[0] * 2.0 + omegas[1] * 4.0 + omegas[2] * 1.0);
  EXPECT_EQ(distinct_source_count(group_of(rows)), 2);

  // A lone claim has nothing to share with, so its lineage and its self-generated flag cost
  // nothing and the mass equals its weight.
  const std::vector<ClaimRow> single = {claim("x", {"a"}, true, 3.5)};
  EXPECT_DOUBLE_EQ(accumulate_mass(group_of(single)), 3.5);
  const std::vector<ClaimRow> no_lineage = {claim("x"), claim("y")};
  EXPECT_EQ(distinct_source_count(group_of(no_lineage)), 0);
  EXPECT_EQ(accumulate_mass({}), 0.0);
  EXPECT_EQ(distinct_source_count({}), 0);
}

// A single element that is not a string empties the whole list: ["a",1] gives no entries rather
// than just a.
TEST(NormalizeLineageTest, Cases) {
  const struct {
    const char* stored;
    std::vector<std::string> entries;
  } cases[] = {
      {R"(["b","a","b"])", {"a", "b"}},
      {R"(["B","a"])", {"B", "a"}},  // byte order: upper case first
      {"[]", {}},
      {"", {}},
      {"not json", {}},
      {R"({"a":1})", {}},
      {R"("a")", {}},
      {R"(["a",1])", {}},
      {R"(["a",null])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(normalize_lineage(c.stored), c.entries);
  }
}

// -0.0025 scales to -2.5 and must give -3; rounding halves to even would give -2. The infinities
// and ±1e300 lie outside the 64-bit range and must saturate instead of reaching the cast.
TEST(ToThousandthsTest, RoundsHalfAwayFromZeroAndSaturates) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int64_t expected;
  } cases[] = {
      {1.0, 1000},
      {0.0015, 2},
      {-0.0025, -3},
      {0.0004, 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {kInf, std::numeric_limits<int64_t>::max()},
      {-kInf, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_thousandths(c.value), c.expected) << c.value;
}

// Each test gets its own in-memory database with two propositions that differ only in their
// object, so a claim can be attached to the one queried or to its neighbour.
class FetchLiveClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    prop_ = db_->write([](Connection& c) {
      return ensure_proposition(c, "a", "r", "b", "default", 1.0);
    });
    other_ = db_->write([](Connection& c) {
      return ensure_proposition(c, "a", "r", "c", "default", 1.0);
    });
  }
  // The guard returned by writer() is a temporary that lives until the end of the statement, so
  // the connection is free again for the next call.
  void exec(const std::string& sql) { db_->writer()->exec(sql); }
  std::vector<ClaimRow> fetch(const std::string& prop, const std::string& regime = "default") {
    // A named guard keeps the connection held for the whole read. The returned rows own their
    // strings and stay usable after it is released.
    ConnectionGuard c = db_->writer();
    return fetch_live_claims(*c, prop, regime);
  }

  std::shared_ptr<VexlorDB> db_;
  // The proposition that the tests query.
  std::string prop_;
  // Holds a claim that a query for prop_ must not return.
  std::string other_;
};

TEST_F(FetchLiveClaimsTest, ReadsLiveClaimsOfTheRegimeInIdOrder) {
  const std::string insert =
      "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, polarity, "
      "weight, extractor, source_lineage, self_generated, modality_signal, source_memory_rid, "
      "namespace, valid_from, valid_to, regime_tag, tombstoned) VALUES ";
  // Inserted before c1, so the expected order can't come from insertion order. The lineage is
  // unsorted with a duplicate, the flag is 7 to show that any non-zero value reads as true, and
  // valid_to is an integer to be read as a double.
  exec(insert + "('c2', 's2', 'b', 'r', 1, '" + prop_ +
       "', -1, 0.5, 'ner', '[\"z\",\"y\",\"z\"]', 7, 'image', 'm1', 'ns', 10.5, 20, "
       "'default', 0)");
  // A lineage that is not JSON must leave the claim in the result with an empty list, unlike the
  // bad columns in the next test, which fail the fetch.
  exec(insert + "('c1', 's1', 'b', 'r', 1, '" + prop_ +
       "', 0, 1, 'manual', 'junk', 0, 'text', NULL, 'default', NULL, NULL, 'default', 0)");
  // Matches in everything but the tombstone, and its id would sort first if it slipped through.
  exec(insert + "('c0', 's0', 'b', 'r', 1, '" + prop_ +
       "', 1, 1, 'manual', '[]', 0, 'text', NULL, 'default', NULL, NULL, 'default', 1)");
  exec(insert + "('c3', 's3', 'b', 'r', 1, '" + prop_ +
       "', 1, 1, 'manual', '[]', 0, 'text', NULL, 'default', NULL, NULL, 'other', 0)");
  exec(insert + "('c4', 's4', 'b', 'r', 1, '" + other_ +
       "', 1, 1, 'manual', '[]', 0, 'text', NULL, 'default', NULL, NULL, 'default', 0)");

  const std::vector<ClaimRow> rows = fetch(prop_);
  ASSERT_EQ(rows.size(), 2u);  // tombstoned, other regime, other proposition left out
  EXPECT_EQ(rows[0].claim_id, "c1");
  EXPECT_EQ(rows[0].polarity, 0);  // fetched although in neither group
  EXPECT_TRUE(rows[0].source_lineage.empty());
  EXPECT_FALSE(rows[0].source_memory_rid.has_value());
  EXPECT_FALSE(rows[0].valid_from.has_value());
  EXPECT_FALSE(rows[0].valid_to.has_value());

  const ClaimRow& c2 = rows[1];
  EXPECT_EQ(c2.claim_id, "c2");
  EXPECT_EQ(c2.polarity, -1);
  EXPECT_EQ(c2.weight, 0.5);
  EXPECT_EQ(c2.extractor, "ner");
  EXPECT_EQ(c2.source_lineage, (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(c2.self_generated);
  EXPECT_EQ(c2.modality_signal, "image");
  EXPECT_EQ(c2.source_memory_rid, "m1");
  EXPECT_EQ(c2.namespace_, "ns");
  EXPECT_EQ(c2.valid_from, 10.5);
  EXPECT_EQ(c2.valid_to, 20.0);

  // Only c3 is in this regime, so the regime filter is shown to select as well as to exclude.
  EXPECT_EQ(fetch(prop_, "other").size(), 1u);
}

// The first claim is readable and sorts first, so it has already been read when the second one
// fails. The error must still reach the caller in place of a partial list.
TEST_F(FetchLiveClaimsTest, UnconvertibleColumnFailsTheWholeFetch) {
  const std::string insert =
      "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, polarity, "
      "valid_from) VALUES ";
  exec(insert + "('c1', 's1', 'b', 'r', 1, '" + prop_ + "', 1, NULL)");
  exec(insert + "('c2', 's2', 'b', 'r', 1, '" + prop_ + "', 1, 'not a time')");
  EXPECT_NE(testing::error_text([&] { fetch(prop_); }).find("database error"),
            std::string::npos);

  // With c2 gone, the second error can only come from the polarity of c3.
  exec("DELETE FROM claims WHERE claim_id = 'c2'");
  // 4294967296 is 2^32, whose low 32 bits are all zero; an unchecked narrowing would report it as
  // polarity 0.
  exec(insert + "('c3', 's3', 'b', 'r', 1, '" + prop_ + "', 4294967296, NULL)");
  EXPECT_NE(testing::error_text([&] { fetch(prop_); }).find("database error"),
            std::string::npos);
}

}  // namespace
}  // namespace vexlordb::claims
