#include "engine/savepoint.h"

#include "base/statement_cache.h"
#include "base/strings.h"

namespace vexlordb {

SavepointGuard::SavepointGuard(Connection& conn, std::string_view name)
    : conn_(conn), name_(name) {
  if (!conn_.in_transaction()) transaction_.emplace(conn_);
  // Kept prepared: a unit per entry of a batch opens thousands of them.
  cached_statement(conn_, str_cat("SAVEPOINT ", name_))->run();
}

SavepointGuard::~SavepointGuard() {
  if (released_) return;
  try {
    conn_.exec(str_cat("ROLLBACK TO ", name_, "; RELEASE ", name_));
  } catch (const VexlorDbError&) {
    // Nothing sound can be done about a failed rollback here.
  }
}

void SavepointGuard::release() {
  cached_statement(conn_, str_cat("RELEASE ", name_))->run();
  if (transaction_) transaction_->commit();
  released_ = true;
}

}  // namespace vexlordb
