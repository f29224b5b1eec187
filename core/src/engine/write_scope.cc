#include "engine/write_scope.h"

#include "base/log.h"

namespace vexlordb {

WriteTransaction::WriteTransaction(Connection& conn) : conn_(conn) {
  if (conn_.in_transaction()) {
    throw VexlorDbError::Database(
        "the engine cannot write while a transaction begun through the SQL connection proxy is "
        "open; call commit() on the proxy (or execute \"ROLLBACK\") first");
  }
  conn_.exec("BEGIN IMMEDIATE");
  open_ = true;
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
  conn_.exec("COMMIT");
  open_ = false;
}

}  // namespace vexlordb
