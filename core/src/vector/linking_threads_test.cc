#include "vector/linking_threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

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

  EXPECT_FALSE(policy.searching(kStart));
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
    EXPECT_EQ(policy.searching(kStart + c.after), c.want == 1);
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

// Every search of the delta index notes itself, so a compaction starting a
// step then links on the searching count (and below its own priority).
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
  const Clock::time_point later = Clock::now();
  delta->search(std::vector<float>(dim, 1.0f), 3);
  EXPECT_TRUE(policy.searching(later + 1ms)) << "noted with equal counts too";
}

int own_niceness() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// A step that starts while searches run is linked a background niceness
// below the compaction's thread, on its own threads (one by one and in
// parallel alike); one that starts with no search running, as a batch load
// is, is linked at the compaction's priority. Either way every rid is
// linked.
TEST(LinkingThreadsTest, StepsLinkBelowTheCompactionOnlyWhileSearchesRun) {
  constexpr size_t dim = 8;
  const int own = own_niceness();
  const int lowered = std::min(own + 5, 19);
  for (const size_t batch : {size_t{20}, size_t{600}}) {  // one by one; in parallel
    SCOPED_TRACE(batch);
    auto delta = DeltaIndex::from_cold_with_age(HnswIndex(dim, {1, 2, 3, 4}), 1 << 16, 1h);
    delta->set_compaction_threads(4, 4);
    delta->set_background_niceness(5);
    std::vector<int> seen;
    delta->set_linking_hook_for_testing([&] { seen.push_back(own_niceness()); });
    uint64_t seq = 0;
    auto append = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) {
        std::vector<float> v(dim, 0.0f);
        v[seq % dim] = 1.0f;
        v[(seq / dim) % dim] += static_cast<float>(seq % 97) / 97.0f + 0.1f;
        ++seq;
        std::string rid = "r";
        rid += std::to_string(seq);
        delta->append_inner(rid, v, seq, /*published=*/true);
      }
    };
    append(batch);
    ASSERT_EQ(delta->compact(), batch);
    ASSERT_FALSE(seen.empty());
    for (int n : seen) EXPECT_EQ(n, own) << "no search: the compaction's priority";

    seen.clear();
    append(batch);
    delta->search(std::vector<float>(dim, 1.0f), 3);
    ASSERT_EQ(delta->compact(), batch);
    ASSERT_FALSE(seen.empty());
    for (int n : seen) EXPECT_EQ(n, lowered) << "searching: below it";
    EXPECT_EQ(own_niceness(), own) << "the compaction's own thread keeps its priority";
    EXPECT_EQ(delta->cold()->live_count(), 2 * batch);
  }
}

}  // namespace
}  // namespace vexlordb
