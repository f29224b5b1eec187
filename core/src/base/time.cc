#include "base/time.h"

#include <chrono>
#include <ctime>

namespace vexlordb {

double now_secs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is always in [0, 1e9), also for times before the epoch, so the
  // sum is the exact signed offset.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace vexlordb
