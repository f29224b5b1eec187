// Background workers of an open database: materializers that drain pending
// operation-log entries, and one compactor that folds the delta index into a
// new HNSW index.
//
// Each thread holds only a weak reference to the engine and upgrades it for
// one turn of its loop (the compactor keeps it through its wait), so the
// threads end by themselves once the engine is gone. The guards are owned by
// the engine's owner (the Python object); destroying a guard sets its stop
// flag and joins the thread.

#ifndef VEXLORDB_ENGINE_MATERIALIZER_H_
#define VEXLORDB_ENGINE_MATERIALIZER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace materializer {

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
  std::mutex mu_;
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

  // Sets the stop flag and joins the thread. Idempotent.
  void stop();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
  std::function<void()> wake_;
};

using MaterializerGuard = WorkerGuard;
using CompactorGuard = WorkerGuard;

// Destroys the materializers in start order, then the compactor.
struct AllWorkerGuards {
  std::vector<MaterializerGuard> materializers;
  std::unique_ptr<CompactorGuard> compactor;

  ~AllWorkerGuards();
};

// 2 when the available parallelism is unknown or below 4, else half of it,
// at most 16.
size_t recommended_worker_count();
// The same rule for a given parallelism (0 meaning unknown).
size_t worker_count_for(size_t available_parallelism);

std::unique_ptr<AllWorkerGuards> spawn_all_workers(const std::shared_ptr<VexlorDB>& engine,
                                                   size_t n);
std::vector<MaterializerGuard> spawn_materializers(const std::shared_ptr<VexlorDB>& engine,
                                                   size_t n);
std::unique_ptr<CompactorGuard> spawn_compactor(const std::shared_ptr<VexlorDB>& engine);

void worker_loop(std::weak_ptr<VexlorDB> engine, std::shared_ptr<StopSignal> stop,
                 size_t worker_id);
void compactor_loop(std::weak_ptr<VexlorDB> engine, std::shared_ptr<StopSignal> stop);

}  // namespace materializer
}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_MATERIALIZER_H_
