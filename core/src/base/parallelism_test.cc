/*
 * Checks parallel_sort against std::sort, and how run_workers passes on a failing worker's
 * exception.
 */
#include "base/parallelism.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vexlordb {
namespace {

TEST(ParallelismTest, ParallelSortSortsAsStdSort) {
  std::mt19937_64 gen(3);
  // With 8 threads, 0 and 5 values stay in one piece, 70000 make 4 (an eighth would hold 8750,
  // under the 16384 minimum) and 200001 make 8.
  for (size_t n : {size_t{0}, size_t{5}, size_t{70000}, size_t{200001}}) {
    std::vector<uint32_t> values(n);
    for (uint32_t& v : values) v = static_cast<uint32_t>(gen() % 1000);  // many ties
    std::vector<uint32_t> expected = values;
    std::sort(expected.begin(), expected.end());
    for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
      std::vector<uint32_t> sorted = values;
      parallel_sort(sorted.begin(), sorted.end(), std::less<>(), threads);
      EXPECT_EQ(sorted, expected) << n << " values, " << threads << " threads";
    }
  }
}

TEST(ParallelismTest, RunWorkersRethrowsTheFirstFailure) {
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  EXPECT_THROW(run_workers(4, stop,
                           [&](size_t w) {
                             ran.fetch_add(1);
                             if (w == 2) throw std::runtime_error("worker 2");
                           }),
               std::runtime_error);
  // All four count themselves before the throw, and run_workers sets `stop` without reading it, so
  // the failure cancels none.
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(stop.load());
}

}  // namespace
}  // namespace vexlordb
