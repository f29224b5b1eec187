#include "engine/compactor.h"

#include <chrono>
#include <string>

#include "base/free_memory.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/saved_graph.h"

namespace vexlordb::workers {

namespace {

constexpr const char* kTarget = "vexlordb::engine::materializer";
constexpr auto kCompactorWait = std::chrono::milliseconds(250);
// How much lower than the callers' a compaction links while searches run
// (DeltaIndex::set_background_niceness()): folding is then background work,
// and a caller's recall that wants a processor gets it first. While no
// search runs, the fold is the writers' and runs at their priority.
constexpr int kCompactorNiceness = 10;

}  // namespace

void compactor_loop(std::weak_ptr<VexlorDB> weak, std::shared_ptr<StopSignal> stop) {
  LOG_DEBUG(kTarget, "compactor started");
  using Clock = saved_graph::CheckpointPolicy::Clock;
  saved_graph::CheckpointPolicy checkpoints(Clock::now());
  while (!stop->requested()) {
    std::shared_ptr<DeltaIndex> delta;
    {
      EngineWork work;
      std::shared_ptr<VexlorDB> engine = weak.lock();
      if (!engine) {
        LOG_DEBUG(kTarget, "engine dropped \u2014 compactor exiting");
        break;
      }
      delta = engine->search_state()->delta;
      delta->set_background_niceness(kCompactorNiceness);
      size_t folded = 0;
      try {
        if (delta->should_compact()) {
          // A stop ends a long fold between two of its steps; the rest is
          // left in the list (a clean close saves the graph, and the next
          // open links the rows written after it).
          folded = delta->compact([&] { return stop->requested(); });
          if (folded > 0) {
            LOG_DEBUG(kTarget, "compaction drained delta into cold",
                      {{"applied", std::to_string(folded)}});
            // A checkpoint: keep the graph beside the database now and then.
            const Clock::time_point start = Clock::now();
            if (!stop->requested() && checkpoints.due(start)) {
              saved_graph::save(*engine);
              checkpoints.saved(start, Clock::now());
            }
          }
        }
      } catch (const std::exception& e) {
        LOG_WARN(kTarget, "compaction failed; retrying next tick", {{"error", e.what()}});
      }
      // Replaced indexes the searches have let go of are freed here, not
      // on a search's thread, and what a fold built and dropped goes back to
      // the system (not when stopping: that takes a while, and the memory is
      // given back as the engine closes).
      delta->release_retired();
      if (folded > 0 && !stop->requested()) release_free_memory();
    }  // the engine is released here, before the wait
    delta->wait_for_compaction_signal(kCompactorWait);
  }
  LOG_DEBUG(kTarget, "compactor exited");
}

WorkerGuard spawn_compactor(const std::shared_ptr<VexlorDB>& engine) {
  auto stop = std::make_shared<StopSignal>();
  std::weak_ptr<VexlorDB> weak = engine;
  std::thread thread = spawn_named("vexlordb-compactor", [weak, stop] { compactor_loop(weak, stop); });
  // A stop request also wakes the compactor's wait on the delta index.
  auto wake = [weak] {
    if (std::shared_ptr<VexlorDB> engine = weak.lock()) {
      engine->search_state()->delta->wake_compactor();
    }
  };
  return WorkerGuard(std::move(stop), std::move(thread), std::move(wake));
}

}  // namespace vexlordb::workers
