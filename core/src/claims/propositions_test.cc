/*
 * Runs ensure_proposition against an in-memory database opened afresh for each test. The ensure()
 * helper passes a key through the engine's write path, and the tests then check the returned id
 * together with what the propositions table holds. Between them they cover a repeated key, a
 * change in each part of the key, a row stored beforehand by plain SQL, and an insert that fails.
 */
#include "claims/propositions.h"

#include <gtest/gtest.h>

#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

using testing::query_int;

class PropositionsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }

  std::string ensure(std::string_view src, std::string_view rel, std::string_view dst,
                     std::string_view ns, double created_at = 100.0) {
    // Each call is a separate write, so a second ensure() in a test finds what the first one
    // stored.
    return db_->write([&](Connection& c) {
      return ensure_proposition(c, src, rel, dst, ns, created_at);
    });
  }

  std::shared_ptr<VexlorDB> db_;
};

TEST_F(PropositionsTest, SameKeyReturnsTheFirstIdAndKeepsItsCreationTime) {
  const std::string first = ensure("alice", "works_at", "acme", "default", 100.0);
  const std::string again = ensure("alice", "works_at", "acme", "default", 200.0);
  EXPECT_EQ(first, again);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM propositions"), 1);
  // The second call passes 200, but its probe finds the row and returns before the insert, so 100
  // stays.
  EXPECT_EQ(query_int(*db_, "SELECT created_at FROM propositions"), 100);
  // A hyphenated version 7 UUID.
  ASSERT_EQ(first.size(), 36u);
  // Index 14 follows eight digits, a hyphen, four digits and a hyphen, which makes it the version
  // digit.
  EXPECT_EQ(first[14], '7');
}

TEST_F(PropositionsTest, EveryKeyPartSeparatesPropositions) {
  const std::string base = ensure("alice", "works_at", "acme", "default");
  const struct {
    const char* src;
    const char* rel;
    const char* dst;
    const char* ns;
  } others[] = {
      {"alice", "works_at", "acme", "team"},     // another namespace
      {"Alice", "works_at", "acme", "default"},  // letter case is kept
      {"alice", "works_at", "ACME", "default"},
      {"alice", "owns", "acme", "default"},
      {"acme", "works_at", "alice", "default"},  // direction matters
  };
  for (const auto& k : others) {
    SCOPED_TRACE(std::string(k.src) + " " + k.rel + " " + k.dst + " " + k.ns);
    EXPECT_NE(ensure(k.src, k.rel, k.dst, k.ns), base);
  }
  // The base row plus five variants. The loop compares each id with the base alone; this count
  // also shows that no two variants shared a row.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM propositions"), 6);
}

TEST_F(PropositionsTest, RowInsertedByAnotherWriterIsReturned) {
  // A key stored under an id this process did not mint is found, not
  // duplicated.
  db_->writer()->exec(
      "INSERT INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at) "
      "VALUES ('p-existing', 'a', 'r', 'b', 'default', 1.0)");
  EXPECT_EQ(ensure("a", "r", "b", "default"), "p-existing");
}

TEST_F(PropositionsTest, FailedInsertIsReported) {
  // The table is empty, so the probe misses and the insert meets the trigger. ON CONFLICT DO
  // NOTHING covers the key conflict, not a RAISE(ABORT). A TEMP trigger belongs to the connection
  // that creates it, hence the writer.
  db_->writer()->exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON propositions BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END");
  try {
    ensure("a", "r", "b", "default");
    FAIL() << "no error";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    EXPECT_NE(e.message().find("refused by test"), std::string::npos) << e.message();
  }
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM propositions"), 0);
}

}  // namespace
}  // namespace vexlordb::claims
