// Checkpoints of the write-ahead log, taken off the writer's path.
//
// SQLite's automatic checkpoint runs inside the commit that crosses its
// threshold, so every thousandth write of a caller paid for copying the log
// back into the database file. The writer connection of a file database
// runs with the automatic checkpoint off; a hook on it (sqlite3_wal_hook)
// counts the log's frames after every commit and, past kBackgroundFrames,
// wakes a background worker that checkpoints PASSIVE on a reader connection
// (readers and the writer go on meanwhile). Should the log still reach
// kForegroundFrames (no worker running, or one that cannot keep up), the
// committing writer checkpoints itself, as SQLite would, so the log stays
// bounded.

#ifndef VEXLORDB_ENGINE_CHECKPOINTER_H_
#define VEXLORDB_ENGINE_CHECKPOINTER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/sqlite.h"

namespace vexlordb {

class WalCheckpointer {
 public:
  static constexpr int kBackgroundFrames = 1000;   // SQLite's own default threshold
  static constexpr int kForegroundFrames = 16000;  // about 64 MiB of 4 KiB pages

  // Installs the hook on the writer connection and turns SQLite's own
  // automatic checkpoint off. The object must outlive the connection's use.
  void attach(Connection& writer);

  // True when the log has grown past kBackgroundFrames since the last
  // checkpoint.
  bool due() const { return frames() >= kBackgroundFrames; }
  // The frames of the log not yet copied back, as last seen.
  int frames() const { return frames_.load(std::memory_order_acquire); }
  // Waits until a checkpoint is due, wake() is called or `timeout` passes.
  void wait_until_due(std::chrono::milliseconds timeout);
  // Ends a wait of wait_until_due() (a new commit, or a stop request).
  void wake();
  // Checkpoints PASSIVE on `conn` (any connection of the database); the
  // frames left in the log are counted again by the next commit.
  void checkpoint(Connection& conn);

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);

  std::atomic<int> frames_{0};
  std::mutex mu_;  // pairs with due_ only
  std::condition_variable due_;
  uint64_t wakes_ = 0;  // guarded by mu_
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_CHECKPOINTER_H_
