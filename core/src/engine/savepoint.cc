#include "engine/savepoint.h"

#include "base/strings.h"

namespace vexlordb {

SavepointGuard::SavepointGuard(Connection& conn, std::string_view name)
    : conn_(conn), name_(name) {
  conn_.exec(str_cat("SAVEPOINT ", name_));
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
  conn_.exec(str_cat("RELEASE ", name_));
  released_ = true;
}

}  // namespace vexlordb
