// LockHandoff: lets the threads blocked on a lock in between two holds of a
// thread that lets the lock go and takes it straight back.
//
// Such a holder (one publishing a large batch a share at a time, one
// converting a long input a piece at a time) usually takes the lock again
// before a woken waiter has run, so the waiter waits for every hold. The
// waiters count themselves around their blocking acquisition; the holder
// calls let_one_in() with the lock let go, which waits until one counted
// waiter has the lock, for a bounded time. Lock-free; works for any lock.

#ifndef VEXLORDB_BASE_LOCK_HANDOFF_H_
#define VEXLORDB_BASE_LOCK_HANDOFF_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vexlordb {

class LockHandoff {
 public:
  // A waiter: waiting() before it blocks for the lock, then got() once it
  // holds it, or gave_up() when it will not hold it.
  void waiting() { waiting_.fetch_add(1, std::memory_order_relaxed); }
  void got() {
    got_.fetch_add(1, std::memory_order_relaxed);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  void gave_up() { waiting_.fetch_sub(1, std::memory_order_relaxed); }

  // The holder, with the lock let go: when a thread is waiting, sleeps until
  // one waiting thread has got the lock (not all: with many waiters there is
  // nearly always one more), looking every `every`, for at most `at_most`.
  void let_one_in(std::chrono::microseconds at_most, std::chrono::microseconds every) const {
    if (waiting_.load(std::memory_order_relaxed) == 0) return;
    const uint64_t got = got_.load(std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (got_.load(std::memory_order_relaxed) == got && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(every);
    }
  }

 private:
  std::atomic<uint32_t> waiting_{0};  // threads between waiting() and got()/gave_up()
  std::atomic<uint64_t> got_{0};      // got() calls so far
};

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_LOCK_HANDOFF_H_
