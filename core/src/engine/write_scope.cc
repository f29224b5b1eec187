#include "engine/write_scope.h"

#include "base/log.h"

namespace vexlordb {

WriteTransaction::WriteTransaction(Connection& conn, LogFollower* follower) : conn_(conn) {
  if (conn_.in_transaction()) {
    throw VexlorDbError::Database(
        "the engine cannot write while a transaction begun through the SQL connection proxy is "
        "open; call commit() on the proxy (or execute \"ROLLBACK\") first");
  }
  conn_.exec("BEGIN IMMEDIATE");
  open_ = true;
  // Read inside the transaction: no other engine can add rows until it ends.
  if (follower != nullptr && follower->started()) {
    follower_ = follower;
    ends_before_ = follower->read_ends(conn_);
    write_count_ = WriteCount::raise(conn_);
    follower->write_count().begun(write_count_);
  }
}

WriteTransaction::~WriteTransaction() {
  if (!open_ || !conn_.in_transaction()) return;
  try {
    conn_.exec("ROLLBACK");
  } catch (const VexlorDbError& e) {
    LOG_WARN("vexlordb::engine", "rollback of an unfinished write transaction failed",
             {{"error", e.message()}});
  }
}

void WriteTransaction::commit() {
  if (ends_before_.empty()) {
    conn_.exec("COMMIT");
    open_ = false;
    return;
  }
  // Refused (and rolled back when the object ends) while another engine
  // holds the file at another dimension.
  const bool settles_dimension = follower_->vector_dim_guard().check(conn_);
  const std::vector<int64_t> ends_after = follower_->read_ends(conn_);
  follower_->note_own_rows(ends_before_, ends_after);
  try {
    conn_.exec("COMMIT");
  } catch (...) {
    // Still in the transaction: no other engine can have reused the rowids.
    follower_->forget_own_rows(ends_before_, ends_after);
    throw;
  }
  open_ = false;
  follower_->write_count().committed(write_count_);
  if (settles_dimension) follower_->vector_dim_guard().settle();
}

WriteScope::WriteScope(ConnectionGuard writer, LogFollower* follower)
    : writer_(std::move(writer)), tx_(*writer_, follower) {}

void WriteScope::commit() { tx_.commit(); }

}  // namespace vexlordb
