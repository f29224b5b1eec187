// A materializer: a background thread that runs the drain's passes
// (VexlorDB::apply_pending_ops_once), commits the writes subsystems queued
// once they are due, and runs the subsystems' upkeep steps once they are
// due (subsystems.h), until its stop flag is set or the engine is gone.

#ifndef VEXLORDB_ENGINE_MATERIALIZER_H_
#define VEXLORDB_ENGINE_MATERIALIZER_H_

#include <memory>

#include "engine/workers.h"

namespace vexlordb::workers {

// Starts materializer number `worker_id` over `engine`.
WorkerGuard spawn_materializer(const std::shared_ptr<VexlorDB>& engine, size_t worker_id);

// The thread's loop: a pass (holding the engine and an EngineWork stretch
// only for the pass), then an idle sleep when the pass applied nothing.
void materializer_loop(std::weak_ptr<VexlorDB> engine, std::shared_ptr<StopSignal> stop,
                       size_t worker_id);

}  // namespace vexlordb::workers

#endif  // VEXLORDB_ENGINE_MATERIALIZER_H_
