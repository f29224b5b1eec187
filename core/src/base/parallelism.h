// The number of processors this process may run on.

#ifndef VEXLORDB_BASE_PARALLELISM_H_
#define VEXLORDB_BASE_PARALLELISM_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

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

// Lowers the calling thread's scheduling priority by `levels` nice levels
// (Linux keeps one per thread, and the threads it starts afterwards inherit
// it). Best effort: a refusal leaves it as it was. There is no way back
// without privileges, so a thread that must run at its callers' priority
// again lowers a thread of its own (run_lowered()).
void lower_thread_priority(int levels) noexcept;

// Runs `task` on a thread of its own whose priority is `levels` nice
// levels below the caller's (the threads `task` starts inherit it), and
// waits for it; an exception `task` throws is rethrown here. When no thread
// can be started, runs it on the calling thread as it is.
void run_lowered(int levels, const std::function<void()>& task);

// std::sort of [first, last) by `less` on up to `threads` threads: the
// range is cut into pieces sorted at once, then merged pairwise, each round
// of merges at once. The result is std::sort's: equal elements may come in
// any order.
template <typename It, typename Less>
void parallel_sort(It first, It last, Less less, size_t threads) {
  constexpr ptrdiff_t kMinPiece = 1 << 14;
  const ptrdiff_t n = last - first;
  size_t pieces = 1;
  while (pieces < threads && n / static_cast<ptrdiff_t>(pieces * 2) >= kMinPiece) pieces *= 2;
  if (pieces == 1) {
    std::sort(first, last, less);
    return;
  }
  std::vector<It> bounds;
  for (size_t i = 0; i <= pieces; ++i) {
    bounds.push_back(first + n * static_cast<ptrdiff_t>(i) / static_cast<ptrdiff_t>(pieces));
  }
  std::atomic<bool> stop{false};
  run_workers(pieces, stop, [&](size_t i) { std::sort(bounds[i], bounds[i + 1], less); });
  for (size_t width = 1; width < pieces; width *= 2) {
    run_workers(pieces / (2 * width), stop, [&](size_t i) {
      const size_t a = 2 * width * i;
      std::inplace_merge(bounds[a], bounds[a + width], bounds[a + 2 * width], less);
    });
  }
}

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_PARALLELISM_H_
