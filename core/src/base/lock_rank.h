// Ranked mutexes: the engine's lock order, checked in test builds.
//
// Every engine lock has a rank, and a thread may only take a lock whose
// rank is greater than the rank of every lock it already holds. Locks of
// equal rank are never held together: that rules out re-locking a mutex a
// thread already holds (the engine's mutexes are not re-entrant) and
// holding two connections at once (without a read pool the reader is the
// writer itself, so a reader held while asking for the writer would
// deadlock there).
//
// The order, from outermost to innermost:
//   kFollow            following other engines' commits (held while a
//                      catch-up reads, refreshes and compacts)
//   kDeltaCompaction   a delta index's compaction (held across the read of a
//                      vector-index rebuild)
//   kDrain             the drain's cursor and claims (held while a page of
//                      pending entries is read)
//   kConnection        the writer or one reader connection
//   kSearchDerivation  replacing the published search state
//   kScoringCache      the scoring cache
//   kGraph             the graph index
//   kSessions          the active-session map
//   kPackMounts        the mounted packs
//   kWriteRouter       the synchronous-writer gate
//   kDeltaList         a delta index's entry list
//   kDeltaAge          a delta index's age clock
//   kVisibleSeq        the per-namespace visible sequence numbers
//   kFollowBook        the follower's positions and own-row ranges
//   kClock             the hybrid logical clock (innermost)
//
// With VEXLORDB_CHECKED_LOCKS (set in test builds) each thread keeps the
// ranks it holds, and a lock taken out of order aborts the process with
// both ranks named, instead of deadlocking some day under load. Otherwise
// the ranked types are the plain standard mutexes.

#ifndef VEXLORDB_BASE_LOCK_RANK_H_
#define VEXLORDB_BASE_LOCK_RANK_H_

#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace vexlordb {

enum class LockRank : uint8_t {
  kFollow = 5,
  kDeltaCompaction = 10,
  kDrain = 15,
  kConnection = 20,
  kSearchDerivation = 30,
  kScoringCache = 40,
  kGraph = 50,
  kSessions = 60,
  kPackMounts = 70,
  kWriteRouter = 80,
  kDeferredQueue = 90,
  kDeltaList = 100,
  kDeltaAge = 110,
  kVisibleSeq = 120,
  kFollowBook = 125,
  kClock = 130,
};

const char* lock_rank_name(LockRank rank);

namespace lock_order {
// Bookkeeping of the ranks the calling thread holds (checked builds only).
// acquiring() aborts when `rank` is not above every rank held.
void acquiring(LockRank rank);
void acquired(LockRank rank);
void released(LockRank rank);
// True when the calling thread holds a lock of this rank.
bool holds(LockRank rank);
}  // namespace lock_order

#ifdef VEXLORDB_CHECKED_LOCKS

template <class Mutex>
class RankedBase {
 public:
  explicit RankedBase(LockRank rank) : rank_(rank) {}
  RankedBase(const RankedBase&) = delete;
  RankedBase& operator=(const RankedBase&) = delete;

  void lock() {
    lock_order::acquiring(rank_);
    mu_.lock();
    lock_order::acquired(rank_);
  }
  bool try_lock() {
    lock_order::acquiring(rank_);
    if (!mu_.try_lock()) return false;
    lock_order::acquired(rank_);
    return true;
  }
  void unlock() {
    lock_order::released(rank_);
    mu_.unlock();
  }
  LockRank rank() const { return rank_; }

 protected:
  Mutex mu_;
  const LockRank rank_;
};

class RankedMutex : public RankedBase<std::mutex> {
 public:
  using RankedBase::RankedBase;
};

class RankedSharedMutex : public RankedBase<std::shared_mutex> {
 public:
  using RankedBase::RankedBase;
  void lock_shared() {
    lock_order::acquiring(rank_);
    mu_.lock_shared();
    lock_order::acquired(rank_);
  }
  bool try_lock_shared() {
    lock_order::acquiring(rank_);
    if (!mu_.try_lock_shared()) return false;
    lock_order::acquired(rank_);
    return true;
  }
  void unlock_shared() {
    lock_order::released(rank_);
    mu_.unlock_shared();
  }
};

#else

class RankedMutex : public std::mutex {
 public:
  explicit RankedMutex(LockRank) {}
};

class RankedSharedMutex : public std::shared_mutex {
 public:
  explicit RankedSharedMutex(LockRank) {}
};

#endif

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_LOCK_RANK_H_
