/*
 * Checks that a delta index entry reserved ahead of a commit is withdrawn if its guard unwinds
 * uncommitted, and published once the guard is marked committed. Each test builds its own index,
 * reserves entries through a single or batch guard, lets the guard leave scope or completes it,
 * then looks at the raw entries or at what a search returns.
 */
#include "engine/reservation.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vexlordb {
namespace {

std::shared_ptr<DeltaIndex> make_delta() {
  return DeltaIndex::from_cold_with_age(HnswIndex(2), 64, std::chrono::seconds(60));
}

// Sorted because equal vectors tie in the search, so hit order must not matter; the limit of 10
// exceeds the entries any test adds.
std::vector<std::string> visible(const DeltaIndex& delta) {
  std::vector<std::string> rids;
  for (const auto& hit : delta.search(std::vector<float>{1, 0}, 10)) rids.push_back(hit.rid);
  std::sort(rids.begin(), rids.end());
  return rids;
}

const std::vector<float> kVec = {1, 0};

TEST(ReservationTest, SingleGuardOnEveryExitPath) {
  auto delta = make_delta();
  std::atomic<int64_t> counter{0};
  {  // unwound before the commit: withdrawn
    ASSERT_TRUE(delta->append_inner("a", kVec, 1, false));
    ReservationGuard guard(delta, "a", 1, &counter);
  }
  // Checked on the raw entries, since a search would also miss an entry left behind unpublished.
  EXPECT_TRUE(delta->entries().empty());
  {  // committed, then unwound before publishing: still published
    ASSERT_TRUE(delta->append_inner("b", kVec, 2, false));
    ReservationGuard guard(delta, "b", 2, &counter);
    guard.mark_committed();
  }
  {  // the normal path
    ASSERT_TRUE(delta->append_inner("c", kVec, 3, false));
    ReservationGuard guard(delta, "c", 3, &counter);
    guard.mark_committed();
    EXPECT_TRUE(guard.publish());
  }
  EXPECT_EQ(visible(*delta), (std::vector<std::string>{"b", "c"}));
  // One each for b, published by its guard's destructor, and c, published explicitly and not
  // counted again on destruction; the withdrawn a adds nothing.
  EXPECT_EQ(counter.load(), 2);
}

TEST(ReservationTest, BatchFailingMidwayLeavesNoTrace) {
  auto delta = make_delta();
  try {
    BatchReservationGuard batch(delta, 3);
    batch.reserve("a", kVec, 1);
    batch.reserve("b", kVec, 2);
    throw std::runtime_error("the transaction failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(delta->entries().empty());
}

TEST(ReservationTest, CommittedBatchPublishesEvenWhenUnwound) {
  auto delta = make_delta();
  {
    BatchReservationGuard batch(delta, 2);
    batch.reserve("a", kVec, 1);
    batch.reserve("b", kVec, 2);
    EXPECT_TRUE(visible(*delta).empty());
    batch.mark_committed();
  }
  EXPECT_EQ(visible(*delta), (std::vector<std::string>{"a", "b"}));
}

TEST(ReservationTest, ReservingTheSameRidAndSeqTwiceIsAnInvariantViolation) {
  auto delta = make_delta();
  BatchReservationGuard batch(delta, 2);
  batch.reserve("a", kVec, 1);
  try {
    batch.reserve("a", kVec, 1);
    FAIL();
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.message(),
              "invalid input: freshly minted rid a already present in the delta at seq 1 \u2014 "
              "engine invariant violation");
  }
  // The refused duplicate is not counted, and the first reservation survives to be published.
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_TRUE(batch.complete());
  EXPECT_EQ(visible(*delta), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace vexlordb
