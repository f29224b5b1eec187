/*
 * Counts admitted writers under one mutex, so that closing can turn newcomers away and sleep until
 * the count is zero.
 */
#include "engine/write_router.h"

namespace vexlordb {

SyncWriteGuard::~SyncWriteGuard() {
  // A moved-from guard holds null, so each admission is counted out once.
  if (router_ != nullptr) router_->leave();
}

std::optional<SyncWriteGuard> WriteRouter::try_enter_sync_writer() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++active_;
  return SyncWriteGuard(this);
}

void WriteRouter::leave() {
  std::lock_guard lock(mu_);
  --active_;
  if (active_ == 0) drained_.notify_all();
}

size_t WriteRouter::active_writers() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool WriteRouter::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void WriteRouter::close_and_drain() {
  std::unique_lock lock(mu_);
  // Set before the wait, which releases the mutex so that leave() can run.
  closed_ = true;
  drained_.wait(lock, [this] { return active_ == 0; });
}

void WriteRouter::reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

}  // namespace vexlordb
