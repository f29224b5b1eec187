#include "engine/materializer.h"

#include <pthread.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/parallelism.h"
#include "engine/engine.h"

namespace vexlordb::materializer {

namespace {

constexpr const char* kTarget = "vexlordb::engine::materializer";
constexpr auto kIdleSleep = std::chrono::milliseconds(100);
constexpr auto kCompactorWait = std::chrono::milliseconds(250);
constexpr int64_t kPassLimit = 64;

// Named by the thread that starts it, so the name is in place before the
// spawn returns. Linux limits thread names to 15 bytes; longer names are cut.
void name_thread(std::thread& thread, const std::string& name) {
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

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
  if (stop_) stop_->request();
  if (wake_) wake_();
  if (thread_.joinable()) thread_.join();
}

AllWorkerGuards::~AllWorkerGuards() {
  // Materializers in start order, then the compactor.
  for (WorkerGuard& guard : materializers) guard.stop();
  if (compactor) compactor->stop();
}

size_t worker_count_for(size_t parallelism) {
  if (parallelism < 4) return 2;
  return std::min<size_t>(parallelism / 2, 16);
}

size_t recommended_worker_count() { return worker_count_for(available_parallelism()); }

void worker_loop(std::weak_ptr<VexlorDB> weak, std::shared_ptr<StopSignal> stop,
                 size_t worker_id) {
  const std::string id = std::to_string(worker_id);
  log_debug(kTarget, "materializer worker started", {{"worker_id", id}});
  while (!stop->requested()) {
    size_t applied = 0;
    std::optional<std::string> error;
    {
      std::shared_ptr<VexlorDB> engine = weak.lock();
      if (!engine) {
        log_debug(kTarget, "engine dropped \u2014 materializer exiting", {{"worker_id", id}});
        break;
      }
      try {
        applied = engine->apply_pending_ops_once(kPassLimit);
      } catch (const VexlorDbError& e) {
        error = e.message();
      } catch (const std::exception& e) {
        error = e.what();
      }
    }  // the strong reference is released before sleeping
    if (error) {
      log_warn(kTarget, "drain failed; backing off", {{"worker_id", id}, {"error", *error}});
      stop->sleep_for(kIdleSleep);
    } else if (applied > 0) {
      log_event(LogLevel::Trace, kTarget, "drained batch",
                {{"worker_id", id}, {"applied", std::to_string(applied)}});
    } else {
      stop->sleep_for(kIdleSleep);
    }
  }
  log_debug(kTarget, "materializer worker exited", {{"worker_id", id}});
}

void compactor_loop(std::weak_ptr<VexlorDB> weak, std::shared_ptr<StopSignal> stop) {
  log_debug(kTarget, "compactor started");
  while (!stop->requested()) {
    std::shared_ptr<VexlorDB> engine = weak.lock();
    if (!engine) {
      log_debug(kTarget, "engine dropped \u2014 compactor exiting");
      break;
    }
    std::shared_ptr<DeltaIndex> delta = engine->search_state()->delta;
    try {
      if (delta->should_compact()) {
        size_t folded = delta->compact();
        if (folded > 0) {
          log_debug(kTarget, "compaction drained delta into cold",
                    {{"applied", std::to_string(folded)}});
        }
      }
    } catch (const std::exception& e) {
      log_warn(kTarget, "compaction failed; retrying next tick", {{"error", e.what()}});
    }
    delta->wait_for_compaction_signal(kCompactorWait);
    // Releasing the last strong reference here destroys the engine on this
    // thread; its destructor neither joins this thread nor touches Python.
  }
  log_debug(kTarget, "compactor exited");
}

std::vector<MaterializerGuard> spawn_materializers(const std::shared_ptr<VexlorDB>& engine,
                                                   size_t n) {
  std::vector<MaterializerGuard> guards;
  guards.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto stop = std::make_shared<StopSignal>();
    std::weak_ptr<VexlorDB> weak = engine;
    std::thread thread([weak, stop, i] {
      try {
        worker_loop(weak, stop, i);
      } catch (...) {
        // A fault ends only this thread.
      }
    });
    name_thread(thread, "vexlordb-materializer-" + std::to_string(i));
    guards.emplace_back(std::move(stop), std::move(thread));
  }
  return guards;
}

std::unique_ptr<CompactorGuard> spawn_compactor(const std::shared_ptr<VexlorDB>& engine) {
  auto stop = std::make_shared<StopSignal>();
  std::weak_ptr<VexlorDB> weak = engine;
  std::thread thread([weak, stop] {
    try {
      compactor_loop(weak, stop);
    } catch (...) {
      // A fault ends only this thread.
    }
  });
  name_thread(thread, "vexlordb-compactor");
  // A stop request also wakes the compactor's wait on the delta index.
  auto wake = [weak] {
    if (std::shared_ptr<VexlorDB> engine = weak.lock()) engine->search_state()->delta->wake_compactor();
  };
  return std::make_unique<CompactorGuard>(std::move(stop), std::move(thread), std::move(wake));
}

std::unique_ptr<AllWorkerGuards> spawn_all_workers(const std::shared_ptr<VexlorDB>& engine,
                                                   size_t n) {
  auto guards = std::make_unique<AllWorkerGuards>();
  guards->materializers = spawn_materializers(engine, n);
  guards->compactor = spawn_compactor(engine);
  return guards;
}

}  // namespace vexlordb::materializer
