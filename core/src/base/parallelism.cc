/*
 * Runs work on several threads, or on one thread of lowered priority, and brings failures back to
 * the caller. An exception is caught on the thread that threw it, since one escaping a std::thread
 * ends the process, and is rethrown after the join. That join also lets the tasks use the caller's
 * locals by reference.
 */
#include "base/parallelism.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vexlordb {

size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max<size_t>(1, static_cast<size_t>(CPU_COUNT(&set)));
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

void run_workers(size_t workers, std::atomic<bool>& stop,
                 const std::function<void(size_t)>& task) {
  std::mutex error_mu;
  std::exception_ptr error;
  auto guarded = [&](size_t worker) {
    try {
      task(worker);
    } catch (...) {
      // Relaxed is enough: the flag is only a hint to give up early, while `error` is guarded by
      // the mutex.
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(error_mu);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(guarded, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  guarded(0);
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

void lower_thread_priority(int levels) noexcept {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from it.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, current + levels);
}

void run_lowered(int levels, const std::function<void()>& task) {
  std::exception_ptr error;
  std::thread thread;
  try {
    thread = std::thread([&] {
      lower_thread_priority(levels);
      try {
        task();
      } catch (...) {
        error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    task();
    return;
  }
  thread.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace vexlordb
