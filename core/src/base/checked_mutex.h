// Mutex used for the engine's connection guards.
//
// The engine's mutexes are not re-entrant: an operation that holds the
// writer connection passes it on instead of locking again. With
// VEXLORDB_CHECKED_LOCKS (set in test builds) CheckedMutex remembers its
// owner and aborts with a message when the owning thread locks it again, so
// a re-lock fails loudly instead of deadlocking. Otherwise it is a plain
// std::mutex.

#ifndef VEXLORDB_BASE_CHECKED_MUTEX_H_
#define VEXLORDB_BASE_CHECKED_MUTEX_H_

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vexlordb {

#ifdef VEXLORDB_CHECKED_LOCKS

class CheckedMutex {
 public:
  void lock() {
    check_not_owner();
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  // A thread that already owns the mutex simply fails to get it again.
  bool try_lock() {
    if (held_by_this_thread()) return false;
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void check_not_owner() const {
    if (held_by_this_thread()) {
      std::fputs("vexlordb: a thread locked a connection mutex it already holds\n", stderr);
      std::abort();
    }
  }

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

#else

class CheckedMutex : public std::mutex {
 public:
  bool held_by_this_thread() const { return false; }
};

#endif

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_CHECKED_MUTEX_H_
