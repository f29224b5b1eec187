#include "base/log.h"

#include <gtest/gtest.h>

namespace vexlordb {
namespace {

TEST(LogTest, CapturesNestAndRestoreThePreviousSink) {
  EXPECT_FALSE(log_enabled());
  log_warn("t", "dropped");  // no sink: nothing to record it
  {
    ScopedLogCapture outer;
    EXPECT_TRUE(log_enabled());
    log_info("vexlordb::engine", "first", {{"n", "1"}, {"m", "2"}});
    {
      ScopedLogCapture inner;
      log_debug("vexlordb::engine", "second");
      ASSERT_EQ(inner.events().size(), 1u);
      EXPECT_EQ(inner.events()[0].message, "second");
      EXPECT_EQ(inner.events()[0].level, LogLevel::Debug);
    }
    log_warn("vexlordb::engine", "third");

    std::vector<LogEvent> events = outer.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "first");
    EXPECT_EQ(events[0].level, LogLevel::Info);
    EXPECT_EQ(events[0].target, "vexlordb::engine");
    ASSERT_NE(events[0].field("m"), nullptr);
    EXPECT_EQ(*events[0].field("m"), "2");
    EXPECT_EQ(events[0].field("absent"), nullptr);
    EXPECT_EQ(events[1].message, "third");
    EXPECT_EQ(outer.with_message("third").size(), 1u);
    EXPECT_TRUE(outer.with_message("second").empty());
  }
  EXPECT_FALSE(log_enabled());
}

}  // namespace
}  // namespace vexlordb
