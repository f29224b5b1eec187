#include "engine/write_scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

using testing::error_text;
using testing::query_int;

TEST(WriteScopeTest, CommitsOrRollsBackAsAUnit) {
  auto db = VexlorDB::open(":memory:", 8);
  db->write([](Connection& c) { VexlorDB::put_meta(c, "test.a", "1"); });
  EXPECT_THROW(db->write([](Connection& c) {
    VexlorDB::put_meta(c, "test.b", "1");
    throw VexlorDbError::InvalidInput("half way");
  }),
               VexlorDbError);
  {
    WriteScope scope = db->begin_write();
    VexlorDB::put_meta(scope.conn(), "test.c", "1");
    // no commit: rolled back when the scope ends
  }
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM meta WHERE key LIKE 'test.%'"), 1);
  EXPECT_EQ(testing::meta(*db, "test.a"), "1");
  EXPECT_FALSE(db->writer()->in_transaction());
}

// A transaction the host began through the SQL proxy and left open is never
// joined: the engine's write is refused, so it cannot vanish with the
// host's rollback or close, and succeeds once the host has committed.
TEST(WriteScopeTest, TransactionLeftOpenByTheHostIsRefusedNotJoined) {
  testing::TempDir dir;
  const std::string path = dir.file("host-tx.db");
  {
    auto db = VexlorDB::open(path, 8);
    db->writer()->exec("BEGIN");
    EXPECT_EQ(error_text([&] { db->log_op("note", std::nullopt, nlohmann::json::object()); }),
              "database error: the engine cannot write while a transaction begun through the SQL "
              "connection proxy is open; call commit() on the proxy (or execute \"ROLLBACK\") "
              "first");
    EXPECT_THROW(db->set_status_read_policy(false), VexlorDbError);
    EXPECT_TRUE(db->status_read_policy()) << "a refused setter changed the setting";
    db->writer()->exec("COMMIT");
    db->log_op("note", std::nullopt, nlohmann::json::object());
  }
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'note'"), 1);
}

// Concurrent setters leave the stored setting and the in-memory copy equal.
TEST(WriteScopeTest, ConcurrentPolicySettersKeepMetaAndMemoryEqual) {
  auto db = VexlorDB::open(":memory:", 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        db->set_status_read_policy((i + t) % 2 == 0);
        db->set_provenance_gate_mode((i + t) % 2 == 0 ? GateMode::Warn : GateMode::Off);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::meta(*db, "status_read_policy"),
            db->status_read_policy() ? "exclude_superseded" : "legacy");
  EXPECT_EQ(testing::meta(*db, "provenance_gate_mode"), db->provenance_gate_mode().as_str());
}

}  // namespace
}  // namespace vexlordb
