// The compactor: a background thread that folds the delta index's published
// entries into a new HNSW index when the list is due (half full, or older
// than its maximum age), and now and then, after a compaction, saves the
// graph beside the database (engine/saved_graph.h).
//
// It holds the engine only while it looks at the delta index and compacts
// it; between passes it waits on the delta index's compaction signal
// holding nothing but that index, so it never keeps a closed database open.

#ifndef VEXLORDB_ENGINE_COMPACTOR_H_
#define VEXLORDB_ENGINE_COMPACTOR_H_

#include <memory>

#include "engine/workers.h"

namespace vexlordb::workers {

// Starts the compactor over `engine`; its guard's stop also wakes the wait.
WorkerGuard spawn_compactor(const std::shared_ptr<VexlorDB>& engine);

void compactor_loop(std::weak_ptr<VexlorDB> engine, std::shared_ptr<StopSignal> stop);

}  // namespace vexlordb::workers

#endif  // VEXLORDB_ENGINE_COMPACTOR_H_
