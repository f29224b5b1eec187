#include "base/lock_rank.h"

#include <gtest/gtest.h>

namespace vexlordb {
namespace {

#ifdef VEXLORDB_CHECKED_LOCKS

TEST(LockRankTest, LocksTakenInRankOrderAreRecordedAndReleasedInAnyOrder) {
  RankedMutex connection(LockRank::kConnection);
  RankedSharedMutex graph(LockRank::kGraph);
  RankedMutex clock(LockRank::kClock);
  connection.lock();
  graph.lock_shared();
  clock.lock();
  EXPECT_TRUE(lock_order::holds(LockRank::kGraph));
  graph.unlock_shared();  // out of order
  EXPECT_FALSE(lock_order::holds(LockRank::kGraph));
  EXPECT_TRUE(lock_order::holds(LockRank::kClock));
  connection.unlock();
  clock.unlock();
  EXPECT_FALSE(lock_order::holds(LockRank::kClock));
  // With nothing held, the outermost rank may be taken again.
  std::lock_guard again(connection);
  EXPECT_TRUE(lock_order::holds(LockRank::kConnection));
}

TEST(LockRankDeathTest, OutOfOrderEqualRankAndRelockAbort) {
  EXPECT_DEATH(
      {
        RankedMutex clock(LockRank::kClock);
        RankedMutex connection(LockRank::kConnection);
        std::lock_guard a(clock);
        std::lock_guard b(connection);
      },
      "taking the connection lock \\(rank 20\\) while holding the clock lock \\(rank 130\\)");
  EXPECT_DEATH(
      {
        RankedMutex writer(LockRank::kConnection);
        RankedMutex reader(LockRank::kConnection);
        std::lock_guard a(writer);
        (void)reader.try_lock();  // even a try: two connections are never held
      },
      "taking the connection lock");
  EXPECT_DEATH(
      {
        RankedSharedMutex graph(LockRank::kGraph);
        graph.lock_shared();
        graph.lock_shared();  // a read lock is never taken twice
      },
      "taking the graph index lock");
}

#else

TEST(LockRankTest, PlainMutexesWithoutChecks) {
  RankedMutex clock(LockRank::kClock);
  RankedMutex connection(LockRank::kConnection);
  std::lock_guard a(clock);
  std::lock_guard b(connection);  // not checked in this build
  SUCCEED();
}

#endif

}  // namespace
}  // namespace vexlordb
