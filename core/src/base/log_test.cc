#include "base/log.h"

#include <gtest/gtest.h>

namespace vexlordb {
namespace {

TEST(LogTest, CapturesNestAndRestoreThePreviousSink) {
  EXPECT_FALSE(log_enabled());
  LOG_WARN("t", "dropped");  // no sink: nothing to record it
  {
    ScopedLogCapture outer;
    EXPECT_TRUE(log_enabled());
    LOG_INFO("vexlordb::engine", "first", {{"n", "1"}, {"m", "2"}});
    {
      ScopedLogCapture inner;
      LOG_DEBUG("vexlordb::engine", "second");
      ASSERT_EQ(inner.events().size(), 1u);
      EXPECT_EQ(inner.events()[0].message, "second");
      EXPECT_EQ(inner.events()[0].level, LogLevel::Debug);
    }
    LOG_WARN("vexlordb::engine", "third");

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

TEST(LogTest, FieldsAreBuiltOnlyWhenASinkIsInstalled) {
  int built = 0;
  auto value = [&] {
    ++built;
    return std::string("v");
  };
  LOG_WARN("t", "m", {{"f", value()}});
  EXPECT_EQ(built, 0);
  ScopedLogCapture capture;
  LOG_WARN("t", "m", {{"f", value()}});
  EXPECT_EQ(built, 1);
  EXPECT_EQ(*capture.events().at(0).field("f"), "v");
}

}  // namespace
}  // namespace vexlordb
