/*
 * Checks alias resolution through both entry points against rows inserted into an in-memory
 * database. A table of cases covers namespace precedence, exact matching and the single hop, and
 * separate tests cover a database with no aliases and one whose alias table is gone.
 */
#include "claims/aliases.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_test_support.h"

namespace vexlordb::claims {
namespace {

class AliasesTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }
  // Inserts in a write transaction that is finished on return, so the writer is free for the
  // lookups.
  void alias(const std::string& alias, const std::string& canonical, const std::string& ns) {
    db_->write([&](Connection& c) {
      c.execute("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES (?1, ?2, "
                "?3, 1)",
                alias, canonical, ns);
    });
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(AliasesTest, EveryNameResolvesToItselfWithoutRows) {
  for (const char* name : {"bob", "", "Zoë Ångström"}) {
    EXPECT_EQ(resolve_alias(*db_, name, "default"), name);
    EXPECT_EQ(resolve_alias(*db_, name, "work"), name);
  }
}

TEST_F(AliasesTest, ResolvesByNamespaceThenDefault) {
  alias("bob", "robert", "default");
  alias("bob", "bobby", "work");
  alias("boss", "alice", "work");
  // This row and the next form a chain a, b, c: "a" must stop at "b", while "b" asked for directly
  // gives "c".
  alias("a", "b", "default");
  alias("b", "c", "default");
  alias("Zoë", "Zoë Ångström", "default");
  alias("", "nameless", "default");

  struct Case {
    const char* name;
    const char* ns;
    const char* expected;
  };
  const Case cases[] = {
      {"bob", "default", "robert"},  // default alias
      {"bob", "home", "robert"},     // default alias holds everywhere
      {"bob", "work", "bobby"},      // the namespace's own alias wins
      {"boss", "work", "alice"},
      {"boss", "home", "boss"},      // a namespace's alias stays there
      {"Bob", "default", "Bob"},     // exact, case-sensitive
      {"bob ", "default", "bob "},   // no trimming
      {"robert", "default", "robert"},
      {"a", "default", "b"},         // one hop only
      {"b", "default", "c"},
      {"Zoë", "work", "Zoë Ångström"},
      {"ZOË", "default", "ZOË"},
      {"", "default", "nameless"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_alias(*db_, c.name, c.ns), c.expected) << c.name << " in " << c.ns;
    // Taken only after resolve_alias has returned, because that call takes the writer itself. The
    // guard ends with each iteration, before the next case needs the writer again.
    ConnectionGuard conn = db_->writer();
    EXPECT_EQ(resolve_alias_on(*conn, c.name, c.ns), c.expected) << c.name << " in " << c.ns;
  }
}

TEST_F(AliasesTest, FailedLookupReturnsTheName) {
  // Without the table both lookups fail, so the result comes from the final fallback.
  db_->write([](Connection& c) { c.exec("DROP TABLE entity_aliases"); });
  EXPECT_EQ(resolve_alias(*db_, "bob", "work"), "bob");
}

}  // namespace
}  // namespace vexlordb::claims
