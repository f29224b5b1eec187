/*
 * Checks the two ways a savepoint guard ends, by its destructor and by release(), on an in-memory
 * database with and without a transaction already open. The row count of t shows whether the work
 * was kept, and in_transaction() shows whether the guard also ended the transaction it began.
 */
#include "engine/savepoint.h"

#include <gtest/gtest.h>

namespace vexlordb {
namespace {

int64_t count_rows(Connection& conn) {
  Statement st = conn.prepare("SELECT COUNT(*) FROM t");
  st.step();
  return st.column_int64(0);
}

class SavepointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connection::open(":memory:");
    conn_.exec("CREATE TABLE t (x INTEGER)");
  }
  Connection conn_;
};

TEST_F(SavepointTest, DroppedWithoutReleaseUndoesEverything) {
  {
    SavepointGuard sp(conn_, "batch_record");
    conn_.execute("INSERT INTO t VALUES (1)");
    conn_.execute("INSERT INTO t VALUES (2)");
  }
  EXPECT_EQ(count_rows(conn_), 0);
  EXPECT_FALSE(conn_.in_transaction());  // no savepoint left open
}

TEST_F(SavepointTest, UnwindingRollsBack) {
  bool unwound = false;
  try {
    SavepointGuard sp(conn_, "weight_swap");
    conn_.execute("INSERT INTO t VALUES (1)");
    // The missing table makes this insert throw after row 1 went in, so the guard's destructor
    // runs while the stack unwinds, before the handler's body.
    conn_.execute("INSERT INTO no_such_table VALUES (1)");
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    unwound = true;
  }
  EXPECT_TRUE(unwound);
  EXPECT_EQ(count_rows(conn_), 0);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(SavepointTest, ReleaseKeepsTheWork) {
  {
    SavepointGuard sp(conn_, "artifact_repair");
    conn_.execute("INSERT INTO t VALUES (1)");
    sp.release();
  }
  EXPECT_EQ(count_rows(conn_), 1);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(SavepointTest, NestedSavepointRollsBackOnlyItsOwnWork) {
  // With a transaction already open the guard begins none: its destructor undoes row 2 alone, and
  // the COMMIT keeps row 1.
  conn_.exec("BEGIN");
  conn_.execute("INSERT INTO t VALUES (1)");
  { SavepointGuard sp(conn_, "link_core_txn"); conn_.execute("INSERT INTO t VALUES (2)"); }
  EXPECT_TRUE(conn_.in_transaction());
  conn_.exec("COMMIT");
  EXPECT_EQ(count_rows(conn_), 1);
}

}  // namespace
}  // namespace vexlordb
