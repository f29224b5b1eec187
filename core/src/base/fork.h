// The engine and fork().
//
// fork() copies the whole memory of a process but only the thread that
// calls it. A child therefore inherits every lock in the state it had at
// that instant, including locks held by threads that do not exist in the
// child, and copies of handles (SQLite connections, threads) that it must
// neither use nor close: closing an inherited connection could checkpoint
// or delete the parent's write-ahead log.
//
// Two tools keep a child sound:
//  - ProcessStamp records the fork generation in which an object was made.
//    The generation counts the forks this process is a child of, so an
//    object whose stamp differs was inherited from a parent; its owner then
//    leaks its handles and threads instead of closing or joining them.
//  - EngineWork marks a stretch of engine work (a host's engine call, one
//    background pass). fork() waits, through a pthread_atfork handler, until
//    no such stretch is running and keeps new ones out until it has
//    returned, so no engine or SQLite lock is held by another thread while
//    the process is copied. A stretch entered on a thread that is already
//    inside one does not wait (nesting never blocks), so engine work must
//    never wait for a thread that is itself waiting to enter.
//
// Every pthread_atfork handler of the process is registered in fork.cc, in
// one fixed order: the engine-work gate first, then the locks that engine
// work itself takes (the id generator's). A handler registered anywhere
// else would run in an order that depends on which code ran first, and a
// lock taken before the gate deadlocks fork() against work that needs it.

#ifndef VEXLORDB_BASE_FORK_H_
#define VEXLORDB_BASE_FORK_H_

#include <cstdint>

namespace vexlordb {

// The number of forks this process is a child of (0 in the first process).
uint64_t fork_generation();

class ProcessStamp {
 public:
  ProcessStamp() : generation_(fork_generation()) {}
  // True in a forked child: the object was made by a parent process.
  bool inherited() const { return generation_ != fork_generation(); }

 private:
  uint64_t generation_;
};

// Adds locks that fork() must hold besides the engine's own, for state
// that lower layers share across the process (the vector index's chunk
// arenas): `lock` runs in the fork handler after the engine-work gate and
// the id locks, `unlock` in the parent and the child before them. The locks
// must be held only for moments and never while waiting for engine work.
// Call once per kind of lock; at most kMaxForkLocks registrations.
constexpr int kMaxForkLocks = 4;
void register_fork_locks(void (*lock)(), void (*unlock)());

// One stretch of engine work; see above. Not copyable, scoped to a thread.
class EngineWork {
 public:
  EngineWork();
  ~EngineWork();
  EngineWork(const EngineWork&) = delete;
  EngineWork& operator=(const EngineWork&) = delete;
};

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_FORK_H_
