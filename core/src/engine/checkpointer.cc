#include "engine/checkpointer.h"

#include <sqlite3.h>

namespace vexlordb {

namespace {

// The connection's busy handler waits at most `wait` while this lives, and
// as long as before afterwards. (SQLite has no call that reads the timeout
// back; the pragma does.)
class ShortBusyWait {
 public:
  ShortBusyWait(sqlite3* db, std::chrono::milliseconds wait) : db_(db) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      before_ms_ = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
  }
  ~ShortBusyWait() { sqlite3_busy_timeout(db_, before_ms_); }
  ShortBusyWait(const ShortBusyWait&) = delete;
  ShortBusyWait& operator=(const ShortBusyWait&) = delete;

 private:
  sqlite3* db_;
  int before_ms_ = 0;
};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WalCheckpointer::attach(Connection& writer) {
  writer.exec("PRAGMA wal_autocheckpoint=0");
  sqlite3_wal_hook(writer.handle(), &WalCheckpointer::on_commit, this);
}

// Runs once the writer's commit is done (its locks released), under the
// engine's writer lock. `frames` is the log's size: frames another process
// or an earlier checkpoint copied back are counted until a checkpoint says
// otherwise.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  checkpointer->frames_.store(frames, std::memory_order_release);
  checkpointer->log_frames_.store(frames, std::memory_order_release);
  if (frames >= kForegroundFrames) {
    checkpointer->passive(db, schema);
    const int64_t now = steady_ns();
    const bool retry = now >= checkpointer->foreground_after_ns_.load(std::memory_order_relaxed) ||
                       frames >= checkpointer->foreground_after_frames_.load(std::memory_order_relaxed);
    if (checkpointer->restart_due() && retry && !checkpointer->restart(db, schema)) {
      checkpointer->foreground_after_ns_.store(
          now + std::chrono::duration_cast<std::chrono::nanoseconds>(kForegroundPause).count(),
          std::memory_order_relaxed);
      checkpointer->foreground_after_frames_.store(frames + kForegroundFrames,
                                                   std::memory_order_relaxed);
    }
  }
  if (checkpointer->due()) checkpointer->wake();
  return SQLITE_OK;
}

void WalCheckpointer::passive(sqlite3* db, const char* schema) {
  int log = 0, done = 0;
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &done) ==
      SQLITE_OK) {
    // Frames that could not be copied back (a reader still needs them) stay
    // counted until the next commit reports the log's size again.
    frames_.store(log - done, std::memory_order_release);
    log_frames_.store(log, std::memory_order_release);
  }
}

bool WalCheckpointer::restart(sqlite3* db, const char* schema) {
  int rc;
  {
    ShortBusyWait wait(db, kRestartWait);
    rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return false;
  restarts_.fetch_add(1, std::memory_order_relaxed);
  // Everything is copied back and the next commit starts the log again.
  frames_.store(0, std::memory_order_release);
  log_frames_.store(0, std::memory_order_release);
  return true;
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

void WalCheckpointer::checkpoint(Connection& conn) { passive(conn.handle(), nullptr); }

bool WalCheckpointer::restart_if_due(Connection& writer) {
  return !restart_due() || restart(writer.handle(), nullptr);
}

}  // namespace vexlordb
