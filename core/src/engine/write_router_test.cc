/*
 * Checks that guards count writers in and out, and that closing blocks until the last admitted
 * writer has gone.
 */
#include "engine/write_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vexlordb {
namespace {

TEST(WriteRouterTest, EnterAndLeave) {
  WriteRouter router;
  {
    auto a = router.try_enter_sync_writer();
    auto b = router.try_enter_sync_writer();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(router.active_writers(), 2u);
  }
  EXPECT_EQ(router.active_writers(), 0u);
}

TEST(WriteRouterTest, ClosedRouterAdmitsNobodyAndWaitsForTheLastWriter) {
  WriteRouter router;
  auto a = router.try_enter_sync_writer();
  auto b = router.try_enter_sync_writer();
  // Runs on its own thread because it blocks while a and b are held; the loop below waits until
  // the closing has taken effect.
  auto closer = std::async(std::launch::async, [&] { router.close_and_drain(); });
  while (!router.closed()) std::this_thread::yield();
  EXPECT_FALSE(router.try_enter_sync_writer());
  a.reset();  // one writer still inside: the closer keeps waiting
  EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  b.reset();
  closer.get();
  router.reopen();
  // The temporary guard leaves again at the end of this statement.
  EXPECT_TRUE(router.try_enter_sync_writer());
}

}  // namespace
}  // namespace vexlordb
