// LinkingThreads: how many threads a compaction links new vectors on.
//
// A compaction's linking shares the processors with the searches. While
// searches are running (one was seen within the last window) it links on
// the smaller count, so a search rarely waits for a processor behind a
// linking thread; once none has run for a window, on the full count, so a
// load nobody searches during keeps its speed. Also on the full count
// while the compaction is behind (the list of recent changes has run past
// its pace): every search scans that list exactly, so letting it grow
// costs the searches more than the linking threads do. The count is read
// where a compaction starts linking a step, so a change takes effect at
// the next step. Whether searches run also decides the priority a step
// links at (DeltaIndex::set_background_niceness()).
//
// Thread-safe: searches note themselves from any thread with one relaxed
// load (and, at most once a millisecond per thread that sees a stale
// stamp, a store); the counts may be changed while a compaction runs.

#ifndef VEXLORDB_VECTOR_LINKING_THREADS_H_
#define VEXLORDB_VECTOR_LINKING_THREADS_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vexlordb {

class LinkingThreads {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after the last search the searching count still holds.
  static constexpr std::chrono::milliseconds kWindow{300};

  // Both counts at least 1; `searching` at most `idle`.
  void set(size_t idle, size_t searching) {
    idle = std::max<size_t>(idle, 1);
    idle_.store(idle, std::memory_order_relaxed);
    searching_.store(std::clamp<size_t>(searching, 1, idle), std::memory_order_relaxed);
  }
  size_t idle_count() const { return idle_.load(std::memory_order_relaxed); }
  size_t searching_count() const { return searching_.load(std::memory_order_relaxed); }

  // A search runs at `now`.
  void note_search(Clock::time_point now) {
    const int64_t t = ticks(now);
    // Searches on many threads would otherwise all write one cache line.
    if (t - last_search_.load(std::memory_order_relaxed) >= kStampGranularity) {
      last_search_.store(t, std::memory_order_relaxed);
    }
  }

  // Whether a search was noted within the window before `now`.
  bool searching(Clock::time_point now) const {
    return ticks(now) - last_search_.load(std::memory_order_relaxed) < kWindowTicks;
  }

  // The count to link a step on at `now`; `behind` when the list of
  // recent changes has run past its pace.
  size_t threads(Clock::time_point now, bool behind = false) const {
    if (behind) return idle_count();
    return searching(now) ? searching_count() : idle_count();
  }

 private:
  static int64_t ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static constexpr int64_t kStampGranularity = 1'000'000;  // 1 ms in ns
  static constexpr int64_t kWindowTicks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow).count();
  // Far enough in the past that no time is within the window of it, near
  // enough that subtracting it from any clock reading does not overflow.
  static constexpr int64_t kNever = INT64_MIN / 2;

  std::atomic<size_t> idle_{1};
  std::atomic<size_t> searching_{1};
  std::atomic<int64_t> last_search_{kNever};
};

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_LINKING_THREADS_H_
