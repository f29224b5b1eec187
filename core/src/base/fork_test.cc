#include "base/fork.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace vexlordb {
namespace {

using namespace std::chrono_literals;

TEST(ForkTest, ChildSeesItselfInheritedAndCountsTheGeneration) {
  ProcessStamp stamp;
  const uint64_t before = fork_generation();
  auto out = testing::run_forked([&] {
    ProcessStamp own;
    return std::string(stamp.inherited() ? "inherited" : "own") + "," +
           (own.inherited() ? "inherited" : "own") + "," +
           std::to_string(fork_generation() - before);
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "inherited,own,1");
  EXPECT_FALSE(stamp.inherited());
  EXPECT_EQ(fork_generation(), before);
}

// fork() waits for running engine work and no engine work starts while it
// runs: the work's end happens before the child exists.
TEST(ForkTest, ForkWaitsForRunningEngineWork) {
  if (testing::kForkWithThreadsHangsUnderAsan) GTEST_SKIP() << "fork with running threads";
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EngineWork work;
    inside = true;
    std::this_thread::sleep_for(150ms);
    done = true;
  });
  while (!inside) std::this_thread::yield();
  auto out = testing::run_forked([&] { return std::string(done ? "after" : "during"); });
  worker.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "after");
}

// Nested stretches on one thread never wait, and a child can enter engine
// work at once (it inherits no running stretch).
TEST(ForkTest, NestedWorkAndChildWorkDoNotBlock) {
  EngineWork outer;
  {
    EngineWork inner;
  }
  std::thread other([] { EngineWork work; });
  other.join();
  auto out = testing::run_forked([] {
    EngineWork work;
    EngineWork nested;
    return std::string("ok");
  });
  // The fork above ran while this thread was inside `outer`: the gate lets
  // the forking thread's own work through.
  EXPECT_EQ(out.value_or("failed"), "ok");
}

}  // namespace
}  // namespace vexlordb
