// Helpers shared by the tests of the built-in rows every open inserts
// (substitution categories, move types and inference bases).

#ifndef VEXLORDB_ENGINE_SEEDING_TEST_SUPPORT_H_
#define VEXLORDB_ENGINE_SEEDING_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "engine/schema.h"
#include "engine/schema_test_support.h"

namespace vexlordb::seeding_testing {

using Rows = std::vector<std::vector<std::string>>;

// An in-memory database with the complete schema and no seed rows yet.
inline Connection schema_database() {
  Connection conn = schema::testing::open_memory();
  schema::apply_schema_script(conn);
  return conn;
}

// Expects `seed` to throw a Database error whose message contains `text`.
inline void expect_database_error(const std::function<void()>& seed, std::string_view text) {
  try {
    seed();
    ADD_FAILURE() << "expected a Database error";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    EXPECT_NE(e.message().find(text), std::string::npos) << e.message();
  }
}

}  // namespace vexlordb::seeding_testing

#endif  // VEXLORDB_ENGINE_SEEDING_TEST_SUPPORT_H_
