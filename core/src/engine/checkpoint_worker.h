// The background worker that checkpoints the write-ahead log of a file
// database when the writer's commits have grown it past its threshold
// (checkpointer.h). It holds the engine only for a checkpoint; between them
// it waits holding nothing but the checkpointer.

#ifndef VEXLORDB_ENGINE_CHECKPOINT_WORKER_H_
#define VEXLORDB_ENGINE_CHECKPOINT_WORKER_H_

#include <memory>

#include "engine/workers.h"

namespace vexlordb::workers {

// Starts the worker over `engine`, which must have a checkpointer (a file
// database); its guard's stop also wakes the wait.
WorkerGuard spawn_checkpoint_worker(const std::shared_ptr<VexlorDB>& engine);

}  // namespace vexlordb::workers

#endif  // VEXLORDB_ENGINE_CHECKPOINT_WORKER_H_
