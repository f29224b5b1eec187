/*
 * Keeps a per-thread list of held lock ranks and aborts the process when taking another would
 * break the order. The checked mutexes call acquiring() before they try for the lock, acquired()
 * once they have it and released() just before letting it go. The list is thread-local, so it
 * needs no lock of its own, but a lock must be released on the thread that took it.
 */
#include "base/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vexlordb {

const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::kFollow: return "follow";
    case LockRank::kDeltaCompaction: return "delta compaction";
    case LockRank::kConnection: return "connection";
    case LockRank::kSearchDerivation: return "search-state derivation";
    case LockRank::kScoringCache: return "scoring cache";
    case LockRank::kGraph: return "graph index";
    case LockRank::kSessions: return "active sessions";
    case LockRank::kPackMounts: return "pack mounts";
    case LockRank::kWriteRouter: return "write router";
    case LockRank::kDeferredQueue: return "deferred-write queue";
    case LockRank::kDrain: return "drain";
    case LockRank::kDeltaList: return "delta list";
    case LockRank::kDeltaAge: return "delta age";
    case LockRank::kVisibleSeq: return "visible sequence";
    case LockRank::kFollowBook: return "follow book";
    case LockRank::kClock: return "clock";
  }
  return "unknown";
}

namespace lock_order {

namespace {

// The ranks the thread holds, in the order taken (a thread holds a handful
// at most).
struct HeldRanks {
  // Ranks taken in order rise strictly and LockRank has 16 values, so 16 slots are enough even for
  // a thread holding one lock of every rank.
  LockRank ranks[16];
  int size = 0;
};

thread_local HeldRanks t_held;

[[noreturn]] void violation(LockRank taking, LockRank held) {
  // The death tests match parts of this text.
  std::fprintf(stderr,
               "vexlordb: lock order violated: taking the %s lock (rank %d) while holding the %s "
               "lock (rank %d)\n",
               lock_rank_name(taking), static_cast<int>(taking), lock_rank_name(held),
               static_cast<int>(held));
  std::abort();
}

}  // namespace

void acquiring(LockRank rank) {
  for (int i = 0; i < t_held.size; ++i) {
    // Equality counts as a violation: taking rank 20 while holding 20 aborts here, before the
    // thread can block on itself.
    if (t_held.ranks[i] >= rank) violation(rank, t_held.ranks[i]);
  }
}

void acquired(LockRank rank) {
  if (t_held.size == static_cast<int>(std::size(t_held.ranks))) {
    std::fputs("vexlordb: a thread holds too many engine locks\n", stderr);
    std::abort();
  }
  t_held.ranks[t_held.size++] = rank;
}

void released(LockRank rank) {
  // Locks may be released in any order; drop the latest entry of this rank.
  for (int i = t_held.size - 1; i >= 0; --i) {
    if (t_held.ranks[i] == rank) {
      // Closes the gap and keeps the order: releasing 50 from 20, 50, 130 moves 130 into slot 1
      // and leaves size 2.
      std::copy(t_held.ranks + i + 1, t_held.ranks + t_held.size, t_held.ranks + i);
      --t_held.size;
      return;
    }
  }
}

bool holds(LockRank rank) {
  return std::find(t_held.ranks, t_held.ranks + t_held.size, rank) != t_held.ranks + t_held.size;
}

}  // namespace lock_order

}  // namespace vexlordb
