/*
 * Checks the byte form, tick and merge of the hybrid clock against exact values. The clocks run on
 * a FakeWall whose time the test sets, so no result depends on real time. Refusals are checked for
 * the error they throw and for leaving last() unchanged.
 */
#include "base/hlc.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"

namespace vexlordb {
namespace {

// A wall clock the test moves by hand.
struct FakeWall {
  uint64_t now = 1'000'000;
  HybridClock::WallClock fn() {
    // The function reads `now` through this object, so the FakeWall must outlive the clock and
    // stay in place.
    return [this] { return now; };
  }
};

TEST(HlcTest, ByteFormIsBigEndianAndSortsCausally) {
  Hlc h{1, 2, 3};
  std::array<uint8_t, 16> expected = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(h.to_bytes(), expected);
  EXPECT_EQ(Hlc::from_bytes(expected), h);
  EXPECT_FALSE(Hlc::from_bytes(std::span<const uint8_t>(expected.data(), 15)));
  // Bytewise order equals value order.
  Hlc a{5, 0xFFFFFFFF, 9}, b{6, 0, 0};
  // The smaller value has the larger counter and node, so this passes only if the wall time is
  // compared first.
  EXPECT_LT(a.to_bytes(), b.to_bytes());
  EXPECT_LT(a, b);
}

TEST(HlcTest, TickTable) {
  FakeWall wall;
  HybridClock clock(7, {}, wall.fn());
  EXPECT_EQ(clock.tick(), (Hlc{1'000'000, 0, 7}));
  EXPECT_EQ(clock.tick(), (Hlc{1'000'000, 1, 7}));  // same millisecond
  wall.now -= 60'000;                                  // clock set back a minute
  EXPECT_EQ(clock.tick(), (Hlc{1'000'000, 2, 7}));
  wall.now = 1'000'005;
  EXPECT_EQ(clock.tick(), (Hlc{1'000'005, 0, 7}));
}

TEST(HlcTest, SeededClockSortsAfterStoredValues) {
  FakeWall wall;
  Hlc stored{wall.now + 5000, 41, 99};  // written by an earlier run whose clock ran ahead
  HybridClock clock(7, stored, wall.fn());
  // The counter goes on from 41, but the node is the clock's own 7, not the stored 99.
  EXPECT_EQ(clock.tick(), (Hlc{stored.wall_ms, 42, 7}));
}

TEST(HlcTest, CounterOverflowCarriesIntoWallTime) {
  FakeWall wall;
  HybridClock clock(1, {wall.now, std::numeric_limits<uint32_t>::max(), 1}, wall.fn());
  EXPECT_EQ(clock.tick(), (Hlc{wall.now + 1, 0, 1}));
  HybridClock other(1, {wall.now, 0, 1}, wall.fn());
  // Here the full counter comes from the remote: the wall times are equal, so merge takes the
  // larger counter and carries.
  EXPECT_EQ(other.merge({wall.now, std::numeric_limits<uint32_t>::max(), 2}),
            (Hlc{wall.now + 1, 0, 1}));
}

// A clock at the very largest value cannot advance: the tick fails and the
// clock keeps its value, instead of wrapping to zero and sorting first.
TEST(HlcTest, ExhaustedClockRefusesToWrap) {
  FakeWall wall;
  const Hlc last{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint32_t>::max(), 3};
  HybridClock clock(7, last, wall.fn());
  // The second round shows that a failed tick leaves the clock just as exhausted as before.
  for (int i = 0; i < 2; ++i) {
    try {
      clock.tick();
      FAIL() << "the clock wrapped";
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidHlc);
      EXPECT_NE(e.message().find("cannot advance"), std::string::npos);
    }
    EXPECT_EQ(clock.last(), last);
  }
  // The remote value itself is acceptable; merge throws because the clock's own wall time is the
  // maximum and its counter is full.
  EXPECT_THROW(clock.merge({wall.now, 0, 2}), VexlorDbError);
  // One step below the top still advances, to the top.
  HybridClock near(7, {last.wall_ms, last.counter - 1, 3}, wall.fn());
  EXPECT_EQ(near.tick(), (Hlc{last.wall_ms, last.counter, 7}));
}

TEST(HlcTest, MergeTable) {
  struct Case {
    const char* name;
    Hlc last;
    Hlc remote;
    Hlc expected;
  };
  const uint64_t now = 1'000'000;
  const uint64_t hour = 3'600'000;
  // One row for each branch of merge. In the first, the remote wall time is the largest, so its
  // counter 5 becomes 6 and the clock's own 3 is ignored.
  const std::vector<Case> cases = {
      {"remote an hour ahead", {now, 3, 7}, {now + hour, 5, 2}, {now + hour, 6, 7}},
      {"equal wall times take the larger counter", {now + 10, 3, 7}, {now + 10, 9, 2},
       {now + 10, 10, 7}},
      {"last ahead of remote and now", {now + 10, 3, 7}, {now - 10, 9, 2}, {now + 10, 4, 7}},
      {"now ahead of both", {now - 20, 3, 7}, {now - 10, 9, 2}, {now, 0, 7}},
  };
  for (const auto& c : cases) {
    FakeWall wall{now};
    HybridClock clock(7, c.last, wall.fn());
    EXPECT_EQ(clock.merge(c.remote), c.expected) << c.name;
  }
}

TEST(HlcTest, MergeAfterRemoteAheadKeepsCountingLocally) {
  FakeWall wall;
  HybridClock clock(7, {}, wall.fn());
  Hlc merged = clock.merge({wall.now + 3'600'000, 5, 2});
  // The merge returned counter 6 at a wall time an hour ahead, so the tick keeps that time and
  // counts to 7.
  EXPECT_EQ(clock.tick(), (Hlc{merged.wall_ms, 7, 7}));
}

TEST(HlcTest, MergeRefusesRemoteFarInTheFuture) {
  FakeWall wall;
  HybridClock clock(7, {}, wall.fn());
  Hlc before = clock.tick();
  try {
    clock.merge({wall.now + kMaxRemoteSkewMs + 1, 0, 2});
    FAIL() << "expected InvalidHlc";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidHlc);
  }
  EXPECT_EQ(clock.last(), before);  // the clock did not move
  // The limit is inclusive: exactly 24 hours ahead is accepted, one millisecond more was refused
  // above.
  EXPECT_NO_THROW(clock.merge({wall.now + kMaxRemoteSkewMs, 0, 2}));
}

}  // namespace
}  // namespace vexlordb
