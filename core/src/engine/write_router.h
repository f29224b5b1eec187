// The gate of synchronous writers.
//
// A synchronous write enters the router before it starts and leaves it when
// it ends, successfully or not. A closed router admits no writer; the write
// paths then queue single records and defer batches and corrections. The
// count lets a closer wait until the last admitted writer has left.

#ifndef VEXLORDB_ENGINE_WRITE_ROUTER_H_
#define VEXLORDB_ENGINE_WRITE_ROUTER_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/lock_rank.h"

namespace vexlordb {

class WriteRouter;

// One admitted writer; leaving happens when the guard is destroyed.
class SyncWriteGuard {
 public:
  SyncWriteGuard(SyncWriteGuard&& other) noexcept : router_(other.router_) {
    other.router_ = nullptr;
  }
  SyncWriteGuard& operator=(SyncWriteGuard&&) = delete;
  SyncWriteGuard(const SyncWriteGuard&) = delete;
  ~SyncWriteGuard();

 private:
  friend class WriteRouter;
  explicit SyncWriteGuard(WriteRouter* router) : router_(router) {}
  WriteRouter* router_;
};

class WriteRouter {
 public:
  // None when the router is closed; otherwise counts the writer in.
  std::optional<SyncWriteGuard> try_enter_sync_writer();

  size_t active_writers() const;
  bool closed() const;
  // Closes the router and waits until every admitted writer has left.
  void close_and_drain();
  void reopen();

 private:
  friend class SyncWriteGuard;
  void leave();

  mutable RankedMutex mu_{LockRank::kWriteRouter};
  std::condition_variable_any drained_;
  size_t active_ = 0;
  bool closed_ = false;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_WRITE_ROUTER_H_
