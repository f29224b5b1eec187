// The number of processors this process may run on.

#ifndef VEXLORDB_BASE_PARALLELISM_H_
#define VEXLORDB_BASE_PARALLELISM_H_

#include <cstddef>

namespace vexlordb {

// Processors in the calling thread's affinity mask (falling back to the
// hardware's count when the mask cannot be read); at least 1.
size_t available_parallelism();

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_PARALLELISM_H_
