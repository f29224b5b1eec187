#include "engine/workers.h"

#include <pthread.h>

#include <string>

#include "base/parallelism.h"
#include "engine/checkpoint_worker.h"
#include "engine/compactor.h"
#include "engine/engine.h"
#include "engine/materializer.h"
#include "engine/subsystems.h"

namespace vexlordb::workers {

namespace {

bool read_pool_cold(VexlorDB& db) { return db.read_pool_cold(); }
void warm_read_pool(VexlorDB& db) noexcept { db.warm_read_pool(); }

// The read pool reads the schema as soon as the workers run, before the
// first queries need it.
const subsystems::RegisterUpkeepStep kWarmReadPool(
    {.name = "read pool schema", .due = &read_pool_cold, .run = &warm_read_pool});

}  // namespace

void StopSignal::request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void StopSignal::sleep_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return requested(); });
}

void WorkerGuard::stop() {
  if (stamp_.inherited()) {
    // A forked child: the thread exists only in the parent, and a thread of
    // the parent may have held the signal's mutex at the fork. Touch
    // nothing; a joinable std::thread must not be destroyed, so it is kept.
    if (thread_.joinable()) new std::thread(std::move(thread_));
    return;
  }
  if (stop_) stop_->request();
  if (wake_) wake_();
  if (thread_.joinable()) thread_.join();
}

AllWorkerGuards::~AllWorkerGuards() {
  // Materializers in start order, then the compactor and the checkpointer.
  for (WorkerGuard& guard : materializers) guard.stop();
  if (compactor) compactor->stop();
  if (checkpointer) checkpointer->stop();
}

size_t worker_count_for(size_t parallelism) {
  if (parallelism < 4) return 2;
  return std::min<size_t>(parallelism / 2, 16);
}

size_t recommended_worker_count() { return worker_count_for(available_parallelism()); }

std::thread spawn_named(const std::string& name, std::function<void()> body) {
  std::thread thread([body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // A fault ends only this thread.
    }
  });
  // Named by the spawning side, so the name is in place before the spawn
  // returns. Linux limits thread names to 15 bytes; longer names are cut.
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  return thread;
}

std::unique_ptr<AllWorkerGuards> spawn_all_workers(const std::shared_ptr<VexlorDB>& engine,
                                                   size_t n) {
  auto guards = std::make_unique<AllWorkerGuards>();
  guards->materializers.reserve(n);
  for (size_t i = 0; i < n; ++i) guards->materializers.push_back(spawn_materializer(engine, i));
  guards->compactor = std::make_unique<WorkerGuard>(spawn_compactor(engine));
  if (engine->checkpointer()) {
    guards->checkpointer = std::make_unique<WorkerGuard>(spawn_checkpoint_worker(engine));
  }
  return guards;
}

}  // namespace vexlordb::workers
