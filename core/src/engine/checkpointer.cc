#include "engine/checkpointer.h"

#include <sqlite3.h>

namespace vexlordb {

void WalCheckpointer::attach(Connection& writer) {
  writer.exec("PRAGMA wal_autocheckpoint=0");
  sqlite3_wal_hook(writer.handle(), &WalCheckpointer::on_commit, this);
}

// Runs inside the writer's commit, under the writer lock.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  checkpointer->frames_.store(frames, std::memory_order_release);
  if (frames >= kForegroundFrames) {
    int log = 0, done = 0;
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &done) ==
        SQLITE_OK) {
      checkpointer->frames_.store(log - done, std::memory_order_release);
    }
  } else if (frames >= kBackgroundFrames) {
    checkpointer->wake();
  }
  return SQLITE_OK;
}

void WalCheckpointer::wait_until_due(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t seen = wakes_;
  due_.wait_for(lock, timeout, [&] { return due() || wakes_ != seen; });
}

void WalCheckpointer::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++wakes_;
  }
  due_.notify_all();
}

void WalCheckpointer::checkpoint(Connection& conn) {
  int log = 0, done = 0;
  if (sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) ==
      SQLITE_OK) {
    // Frames that could not be copied back (a reader still needs them) stay
    // counted until the next commit reports the log's size again.
    frames_.store(log - done, std::memory_order_release);
  }
}

}  // namespace vexlordb
