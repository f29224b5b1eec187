/*
 * Asks glibc to return free heap pages; elsewhere it does nothing.
 */
#include "base/free_memory.h"

#include <malloc.h>

namespace vexlordb {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vexlordb
