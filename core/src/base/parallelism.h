// The number of processors this process may run on.

#ifndef VEXLORDB_BASE_PARALLELISM_H_
#define VEXLORDB_BASE_PARALLELISM_H_

#include <atomic>
#include <cstddef>
#include <functional>

namespace vexlordb {

// Processors in the calling thread's affinity mask (falling back to the
// hardware's count when the mask cannot be read); at least 1.
size_t available_parallelism();

// Runs task(worker) on `workers` threads, the calling thread being worker 0.
// The first exception any of them throws is rethrown here after all have
// finished; `stop` is set as soon as one has thrown, so the others can give
// up early. When a thread cannot be started, the work runs on fewer.
void run_workers(size_t workers, std::atomic<bool>& stop,
                 const std::function<void(size_t)>& task);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_PARALLELISM_H_
