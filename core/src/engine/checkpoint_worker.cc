/*
 * Runs a thread that checkpoints the log when the checkpointer reports it due and otherwise waits.
 * Each due pass turns a weak pointer into a strong one, copies frames back on a reader connection
 * and takes the writer only when a restart is due. The thread ends on a stop request or once the
 * engine is gone.
 */
#include "engine/checkpoint_worker.h"

#include <chrono>

#include "base/log.h"
#include "engine/checkpointer.h"
#include "engine/engine.h"

namespace vexlordb::workers {

namespace {

constexpr const char* kCheckpointTarget = "vexlordb::engine::checkpoint";
constexpr auto kWait = std::chrono::milliseconds(250);

void checkpoint_loop(std::weak_ptr<VexlorDB> weak, std::shared_ptr<WalCheckpointer> checkpointer,
                     std::shared_ptr<StopSignal> stop) {
  while (!stop->requested()) {
    if (checkpointer->due()) {
      EngineWork work;
      std::shared_ptr<VexlorDB> engine = weak.lock();
      if (!engine) break;
      try {
        {
          // This guard's scope ends before the writer is taken, so the worker's own reader is not
          // held during the restart.
          ConnectionGuard reader = engine->reader();
          checkpointer->checkpoint(*reader);
        }
        if (checkpointer->restart_due()) {
          ConnectionGuard writer = engine->writer();
          checkpointer->restart_if_due(*writer);
        }
      } catch (const VexlorDbError& e) {
        LOG_WARN(kCheckpointTarget, "checkpoint failed; retrying later", {{"error", e.message()}});
      }
    }  // the engine is released before the wait
    if (weak.expired()) break;
    if (checkpointer->due()) {
      // What a reader still needed, or a RESTART that could not finish:
      // waiting until a checkpoint is due would not wait at all.
      stop->sleep_for(WalCheckpointer::kRetryDelay);
    } else {
      checkpointer->wait_until_due(kWait);
    }
  }
}

}  // namespace

WorkerGuard spawn_checkpoint_worker(const std::shared_ptr<VexlorDB>& engine) {
  auto stop = std::make_shared<StopSignal>();
  std::weak_ptr<VexlorDB> weak = engine;
  // The thread shares the checkpointer, which therefore outlives the engine while the thread may
  // still be waiting on it.
  std::shared_ptr<WalCheckpointer> checkpointer = engine->checkpointer();
  std::thread thread = spawn_named("vexlordb-checkpoint", [weak, checkpointer, stop] {
    checkpoint_loop(weak, checkpointer, stop);
  });
  return WorkerGuard(std::move(stop), std::move(thread), [checkpointer] { checkpointer->wake(); });
}

}  // namespace vexlordb::workers
