// The background workers of an open database: materializers, which run the
// drain's passes over pending operation-log entries, one compactor, which
// folds the delta index into a new HNSW index, and, for a file database, one
// checkpointer of the write-ahead log.
//
// Each thread holds only a weak reference to the engine and upgrades it for
// the length of one pass, inside an EngineWork stretch (base/fork.h), so
// the threads never keep a closed database open and a fork() never copies a
// lock a worker holds. The threads end by themselves once the engine is
// gone. The guards are owned by the engine's owner (the Python object);
// destroying a guard sets its stop flag and joins the thread. A guard
// inherited by a forked child has no thread to join: it lets go of it.

#ifndef VEXLORDB_ENGINE_WORKERS_H_
#define VEXLORDB_ENGINE_WORKERS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fork.h"

namespace vexlordb {

class VexlorDB;

namespace workers {

// A thread's stop flag. Setting it wakes the thread's idle sleep, so a stop
// waits for the work in progress, not for the rest of a sleep.
class StopSignal {
 public:
  void request();
  bool requested() const { return stop_.load(std::memory_order_acquire); }
  // Sleeps for `timeout` or until a stop is requested.
  void sleep_for(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // pairs with cv_ only
  std::condition_variable cv_;
};

// One background thread and its stop signal; stops and joins on destruction.
class WorkerGuard {
 public:
  // `wake`, when given, is called after the stop request to cut short a wait
  // the thread does elsewhere.
  WorkerGuard(std::shared_ptr<StopSignal> stop, std::thread thread,
              std::function<void()> wake = {})
      : stop_(std::move(stop)), thread_(std::move(thread)), wake_(std::move(wake)) {}
  WorkerGuard(WorkerGuard&&) = default;
  WorkerGuard& operator=(WorkerGuard&&) = delete;
  ~WorkerGuard() { stop(); }

  // Sets the stop flag and joins the thread. Idempotent. Must not be called
  // inside an EngineWork stretch: the thread may be waiting to enter one
  // while a fork() waits for the caller's stretch to end.
  void stop();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
  std::function<void()> wake_;
  ProcessStamp stamp_;
};

// Every worker of one engine: destroys the materializers in start order,
// then the compactor, then the checkpointer.
struct AllWorkerGuards {
  std::vector<WorkerGuard> materializers;
  std::unique_ptr<WorkerGuard> compactor;
  std::unique_ptr<WorkerGuard> checkpointer;  // null without a write-ahead log

  ~AllWorkerGuards();
};

// 2 when the available parallelism is unknown or below 4, else half of it,
// at most 16.
size_t recommended_worker_count();
// The same rule for a given parallelism (0 meaning unknown).
size_t worker_count_for(size_t available_parallelism);

// Starts `n` materializers, the compactor and (for a file database) the
// checkpointer over `engine`.
std::unique_ptr<AllWorkerGuards> spawn_all_workers(const std::shared_ptr<VexlorDB>& engine,
                                                   size_t n);

// Starts one named thread running `body` (a fault ends only that thread).
std::thread spawn_named(const std::string& name, std::function<void()> body);

}  // namespace workers
}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_WORKERS_H_
