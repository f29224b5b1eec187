#include "vector/linking_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "vector/delta_index.h"

namespace vexlordb {
namespace {

using namespace std::chrono_literals;
using Clock = LinkingThreads::Clock;

// A fake clock: times are offsets from a fixed point.
const Clock::time_point kStart = Clock::time_point(1000s);

TEST(LinkingThreadsTest, CountsAreClampedToAtLeastOneAndSearchingAtMostIdle) {
  struct Case {
    size_t idle, searching, want_idle, want_searching;
  };
  for (const Case& c : {Case{4, 1, 4, 1}, Case{4, 4, 4, 4}, Case{2, 8, 2, 2}, Case{0, 0, 1, 1},
                        Case{3, 0, 3, 1}, Case{4, SIZE_MAX, 4, 4}}) {
    SCOPED_TRACE(testing::Message() << c.idle << "/" << c.searching);
    LinkingThreads policy;
    policy.set(c.idle, c.searching);
    EXPECT_EQ(policy.idle_count(), c.want_idle);
    EXPECT_EQ(policy.searching_count(), c.want_searching);
  }
}

// The searching count holds from a search until a window has passed since
// the last one; before any search, and after the window, the idle count.
TEST(LinkingThreadsTest, SearchesWithinTheWindowLowerTheCount) {
  LinkingThreads policy;
  policy.set(4, 1);
  EXPECT_EQ(policy.threads(kStart), 4u);  // no search yet

  policy.note_search(kStart);
  const auto window = LinkingThreads::kWindow;
  struct Case {
    Clock::duration after;
    size_t want;
  };
  for (const Case& c : {Case{0ms, 1}, Case{window / 2, 1}, Case{window - 1ms, 1},
                        Case{window, 4}, Case{10 * window, 4}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count());
    EXPECT_EQ(policy.threads(kStart + c.after), c.want);
  }

  // Searches that keep coming keep the count low; each one restarts the
  // window. Stamps closer together than a millisecond may be merged, which
  // shifts the window by less than that.
  for (auto t = kStart; t < kStart + 5 * window; t += window / 3) policy.note_search(t);
  const auto last = kStart + 5 * window - window / 3 + 1ms;
  EXPECT_EQ(policy.threads(last + window - 2ms), 1u);
  EXPECT_EQ(policy.threads(last + window + 1ms), 4u);

  // Changing the counts while searches run takes effect at the next read.
  policy.set(4, 2);
  EXPECT_EQ(policy.threads(last), 2u);
  // A compaction that has fallen behind links on the full count.
  EXPECT_EQ(policy.threads(last, /*behind=*/true), 4u);
}

// While the counts differ, every search of the delta index notes itself,
// so a compaction starting a step then links on the searching count.
TEST(LinkingThreadsTest, DeltaIndexSearchesAreNoted) {
  const size_t dim = 8;
  auto delta = DeltaIndex::from_cold_with_age(HnswIndex(dim, {1, 2, 3, 4}), 256, 1h);
  delta->set_compaction_threads(4, 1);
  const auto& policy = delta->linking_threads();
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(policy.threads(before), 4u);
  delta->search(std::vector<float>(dim, 1.0f), 3);
  // The stamp is no earlier than `before`: read just after it, the window
  // holds; read an hour later, it has passed.
  EXPECT_EQ(policy.threads(before + 1ms), 1u);
  EXPECT_EQ(policy.threads(before + 1h), 4u);

  delta->set_compaction_threads(3);  // one count for both
  EXPECT_EQ(policy.threads(before + 1ms), 3u);
}

}  // namespace
}  // namespace vexlordb
