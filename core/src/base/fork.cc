#include "base/fork.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/ids.h"

namespace vexlordb {

namespace {

std::atomic<uint64_t> g_generation{0};

// How deep the calling thread is in nested EngineWork stretches.
thread_local int t_depth = 0;

// Counts the running stretches of engine work and holds new ones off while
// a fork is under way. Its mutex is held from the prepare handler until the
// parent or child handler, so the child's copy is consistent and the child
// handler releases it.
class WorkGate {
 public:
  static WorkGate& instance() {
    static WorkGate* gate = new WorkGate();  // never destroyed: threads may outlive statics
    return *gate;
  }

  // Runs on the forking thread, whose own stretch (when it forks from
  // inside engine work) is copied into the child with it and so is not
  // waited for.
  void before_fork() {
    const uint64_t own = t_depth > 0 ? 1 : 0;
    std::unique_lock<std::mutex> lock(mu_);
    forking_ = true;
    idle_.wait(lock, [this, own] { return running_ == own; });
    lock.release();  // held across fork(); the parent and child handlers unlock it
  }

  void after_fork_parent() {
    forking_ = false;
    mu_.unlock();
    open_.notify_all();
  }

  // Threads that waited on the condition variables in the parent do not
  // exist here, so the child starts with fresh ones rather than signal
  // copies that still count those waiters.
  void after_fork_child() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    forking_ = false;
    running_ = t_depth > 0 ? 1 : 0;
    new (&open_) std::condition_variable();
    new (&idle_) std::condition_variable();
    mu_.unlock();
  }

  void enter() {
    std::unique_lock<std::mutex> lock(mu_);
    open_.wait(lock, [this] { return !forking_; });
    ++running_;
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    if (forking_) idle_.notify_all();
  }

 private:
  WorkGate() = default;

  std::mutex mu_;
  std::condition_variable open_;  // signalled when a fork has finished
  std::condition_variable idle_;  // signalled when no work is running
  uint64_t running_ = 0;          // guarded by mu_
  bool forking_ = false;          // guarded by mu_
};

// Every fork handler of the process, in one place and in a fixed order.
// The gate comes first: fork() waits for the running engine work to end
// before any other lock is taken, because that work may itself need those
// locks (a record mints ids) to finish. The other locks are only held for
// moments and never while waiting for work, so taking them after the gate
// cannot wait for anything but their current holder. The parent and child
// handlers release in the reverse order.
// Locks registered by register_fork_locks, after the id locks; a slot is
// published by its count.
struct ForkLocks {
  void (*lock)();
  void (*unlock)();
};
ForkLocks g_fork_locks[kMaxForkLocks];
std::atomic<int> g_fork_lock_count{0};
std::mutex g_fork_locks_mu;  // serialises registrations

void lock_registered() {
  const int n = g_fork_lock_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) g_fork_locks[i].lock();
}

void unlock_registered() {
  const int n = g_fork_lock_count.load(std::memory_order_acquire);
  for (int i = n - 1; i >= 0; --i) g_fork_locks[i].unlock();
}

void prepare_fork() {
  WorkGate::instance().before_fork();
  lock_ids_for_fork();
  lock_registered();
}

void after_fork_in_parent() {
  unlock_registered();
  unlock_ids_after_fork();
  WorkGate::instance().after_fork_parent();
}

void after_fork_in_child() {
  unlock_registered();
  unlock_ids_after_fork();
  WorkGate::instance().after_fork_child();
}

// The handlers must be registered before the first fork, even in a process
// that never enters engine work; a static initializer sees to that. This is
// the process's only pthread_atfork registration.
[[maybe_unused]] const bool g_fork_handlers_registered =
    (pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child), true);

}  // namespace

uint64_t fork_generation() { return g_generation.load(std::memory_order_acquire); }

void register_fork_locks(void (*lock)(), void (*unlock)()) {
  std::lock_guard<std::mutex> guard(g_fork_locks_mu);
  const int n = g_fork_lock_count.load(std::memory_order_relaxed);
  if (n == kMaxForkLocks) std::abort();  // a programming error: raise kMaxForkLocks
  g_fork_locks[n] = {lock, unlock};
  g_fork_lock_count.store(n + 1, std::memory_order_release);
}

EngineWork::EngineWork() {
  if (t_depth++ == 0) WorkGate::instance().enter();
}

EngineWork::~EngineWork() {
  if (--t_depth == 0) WorkGate::instance().leave();
}

}  // namespace vexlordb
