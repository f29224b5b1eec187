#include "base/parallelism.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vexlordb {

size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max<size_t>(1, static_cast<size_t>(CPU_COUNT(&set)));
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace vexlordb
