// Checkpoints of the write-ahead log, taken off the writer's path, and the
// bound on the log's size whatever the number of processes sharing it.
//
// SQLite's automatic checkpoint runs inside the commit that crosses its
// threshold, so every thousandth write of a caller paid for copying the log
// back into the database file. The writer connection of a file database
// runs with the automatic checkpoint off; a hook on it (sqlite3_wal_hook)
// reads the log's size after every commit and, past kBackgroundFrames,
// wakes a background worker that checkpoints PASSIVE on a reader connection
// (readers and the writer go on meanwhile).
//
// A PASSIVE checkpoint copies the log back but never starts it again from
// its beginning while a reader, of this process or another, still reads a
// snapshot that needs it; with several processes recording and recalling on
// one file some reader always does, and the log grew without bound. So once
// the log is kRestartFrames long the worker follows its PASSIVE checkpoint
// (which copies back, holding nobody up, nearly all there is to copy) with
// a RESTART checkpoint on the writer connection: it holds off new writers
// (of every process; this process's own wait for the writer instead of
// contending for the file's write lock) while it copies back the frames
// committed since and waits for the readers of older snapshots to finish,
// so the next commit starts the log again from its beginning. Its wait is
// kRestartWait, far below the connections' busy timeout, so a writer held
// off meanwhile waits and never fails busy; a RESTART that cannot finish in
// time (a long read, another process checkpointing) leaves the log as it
// was and is tried again after kRetryDelay. Should the log still reach
// kForegroundFrames (no worker running, or one that cannot keep up or get
// the writer), the committing writer takes both checkpoints itself once its
// commit is done; after a RESTART that could not finish, the commits only
// checkpoint PASSIVE for kForegroundPause, or until the log has grown by
// another kForegroundFrames if that comes first, before the next try: a long
// read elsewhere never costs every commit the wait, and a fast writer on a
// slow machine cannot grow the log without bound meanwhile. A log started again is
// cut back to the connections' journal_size_limit, so one that grew for a
// while does not keep its size on disk.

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
  static constexpr int kBackgroundFrames = 1000;  // SQLite's own default threshold
  static constexpr int kRestartFrames = 4096;     // about 16 MiB of 4 KiB pages
  static constexpr int kForegroundFrames = 8192;  // about 32 MiB
  static constexpr std::chrono::milliseconds kRestartWait{250};
  static constexpr std::chrono::milliseconds kRetryDelay{25};
  static constexpr std::chrono::milliseconds kForegroundPause{1000};

  // Installs the hook on the writer connection and turns SQLite's own
  // automatic checkpoint off. The object must outlive the connection's use.
  void attach(Connection& writer);

  // True when a checkpoint is due: the log holds kBackgroundFrames not yet
  // copied back, or is long enough to be started again.
  bool due() const { return frames() >= kBackgroundFrames || restart_due(); }
  // True when the log, as last seen, is long enough to be started again.
  bool restart_due() const { return log_frames_.load(std::memory_order_acquire) >= kRestartFrames; }
  // The frames of the log not yet copied back, as last seen.
  int frames() const { return frames_.load(std::memory_order_acquire); }
  // Waits until a checkpoint is due, wake() is called or `timeout` passes.
  void wait_until_due(std::chrono::milliseconds timeout);
  // Ends a wait of wait_until_due() (a new commit, or a stop request).
  void wake();
  // A PASSIVE checkpoint on `conn` (any connection of the database, outside
  // a transaction). What it leaves is counted again by the next commit.
  void checkpoint(Connection& conn);
  // A RESTART checkpoint on `writer` (the writer connection, which the
  // caller holds outside a transaction) if restart_due(); false when one was
  // due and could not finish (the caller tries again after kRetryDelay).
  bool restart_if_due(Connection& writer);

  // RESTART checkpoints that finished, for tests and benchmarks.
  uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void passive(sqlite3* db, const char* schema);
  // A RESTART checkpoint on `db` waiting at most kRestartWait; true when
  // the whole log was copied back and no reader needs it any more.
  bool restart(sqlite3* db, const char* schema);

  std::atomic<int> frames_{0};      // not yet copied back
  std::atomic<int> log_frames_{0};  // in the log, copied back or not
  std::atomic<uint64_t> restarts_{0};
  // After a RESTART of a commit that could not finish, the next commit
  // tries again once the steady clock (ns) reaches foreground_after_ns_ or
  // the log reaches foreground_after_frames_, whichever comes first;
  // written by the writer's hook only.
  std::atomic<int64_t> foreground_after_ns_{0};
  std::atomic<int> foreground_after_frames_{0};
  std::mutex mu_;  // pairs with due_ only
  std::condition_variable due_;
  uint64_t wakes_ = 0;  // guarded by mu_
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_CHECKPOINTER_H_
