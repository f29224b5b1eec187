#include "base/time.h"

#include <ctime>

namespace vexlordb {

double now_secs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is always in [0, 1e9), also for times before the epoch, so the
  // sum is the exact signed offset.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace vexlordb
