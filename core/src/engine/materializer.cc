#include "engine/materializer.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/subsystems.h"

namespace vexlordb::workers {

namespace {

constexpr const char* kMaterializerTarget = "vexlordb::engine::materializer";
constexpr auto kIdleSleep = std::chrono::milliseconds(100);
constexpr int64_t kPassLimit = 64;

bool any_deferred_due(VexlorDB& db) {
  for (const subsystems::DeferredWriter& w : subsystems::deferred_writers()) {
    if (w.due ? w.due(db) : w.pending(db)) return true;
  }
  return false;
}

}  // namespace

void materializer_loop(std::weak_ptr<VexlorDB> weak, std::shared_ptr<StopSignal> stop,
                       size_t worker_id) {
  LOG_DEBUG(kMaterializerTarget, "materializer worker started", {{"worker_id", std::to_string(worker_id)}});
  while (!stop->requested()) {
    size_t applied = 0;
    std::optional<std::string> error;
    {
      // The stretch is entered first and left last: releasing the last
      // strong reference closes the database, which is engine work too.
      EngineWork work;
      std::shared_ptr<VexlorDB> engine = weak.lock();
      if (!engine) {
        LOG_DEBUG(kMaterializerTarget, "engine dropped \u2014 materializer exiting",
                  {{"worker_id", std::to_string(worker_id)}});
        break;
      }
      try {
        // Writes other subsystems queued (recall bookkeeping) commit here,
        // off their callers' path, once a batch of them is due; on the
        // first worker only, so that a caller waiting for the writer
        // competes with one such commit, not with one per worker in turn.
        if (worker_id == 0 && any_deferred_due(*engine)) engine->flush_deferred();
        applied = engine->apply_pending_ops_once(kPassLimit);
        for (const subsystems::UpkeepStep& step : subsystems::upkeep_steps()) {
          if (step.due(*engine)) step.run(*engine);
        }
      } catch (const VexlorDbError& e) {
        error = e.message();
      } catch (const std::exception& e) {
        error = e.what();
      }
    }  // the engine is released before sleeping
    if (error) {
      LOG_WARN(kMaterializerTarget, "drain failed; backing off",
               {{"worker_id", std::to_string(worker_id)}, {"error", *error}});
      stop->sleep_for(kIdleSleep);
    } else if (applied > 0) {
      LOG_TRACE(kMaterializerTarget, "drained batch",
                {{"worker_id", std::to_string(worker_id)}, {"applied", std::to_string(applied)}});
    } else {
      stop->sleep_for(kIdleSleep);
    }
  }
  LOG_DEBUG(kMaterializerTarget, "materializer worker exited", {{"worker_id", std::to_string(worker_id)}});
}

WorkerGuard spawn_materializer(const std::shared_ptr<VexlorDB>& engine, size_t worker_id) {
  auto stop = std::make_shared<StopSignal>();
  std::weak_ptr<VexlorDB> weak = engine;
  std::thread thread =
      spawn_named("vexlordb-materializer-" + std::to_string(worker_id),
                  [weak, stop, worker_id] { materializer_loop(weak, stop, worker_id); });
  return WorkerGuard(std::move(stop), std::move(thread));
}

}  // namespace vexlordb::workers
