/*
 * Checks the process-wide log sink through the logging macros: which levels get through, what a
 * capture records and what is put back when it ends. The sink is shared state, so each test
 * expects to start with none installed and removes its own. The inner scopes matter, because a
 * capture restores the previous sink in its destructor.
 */
#include "base/log.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace vexlordb {
namespace {

TEST(LogTest, CapturesNestAndRestoreThePreviousSink) {
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  LOG_WARN("t", "dropped");  // no sink: nothing to record it
  {
    ScopedLogCapture outer;
    EXPECT_TRUE(log_enabled(LogLevel::Trace));
    LOG_INFO("vexlordb::engine", "first", {{"n", "1"}, {"m", "2"}});
    {
      ScopedLogCapture inner;
      // Reaches only the inner capture: a capture replaces the sink instead of passing events on,
      // so outer never sees this one.
      LOG_DEBUG("vexlordb::engine", "second");
      ASSERT_EQ(inner.events().size(), 1u);
      EXPECT_EQ(inner.events()[0].message, "second");
      EXPECT_EQ(inner.events()[0].level, LogLevel::Debug);
    }
    LOG_WARN("vexlordb::engine", "third");

    // events() returns a copy and field() points into it, so the copy is kept in a local while
    // those pointers are used.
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
  EXPECT_FALSE(log_enabled(LogLevel::Error));
}

TEST(LogTest, FieldsAreBuiltOnlyWhenASinkIsInstalled) {
  int built = 0;
  auto value = [&] {
    ++built;
    return std::string("v");
  };
  // The macro tests the level before evaluating its arguments, so value() does not run here.
  LOG_WARN("t", "m", {{"f", value()}});
  EXPECT_EQ(built, 0);
  ScopedLogCapture capture;
  LOG_WARN("t", "m", {{"f", value()}});
  EXPECT_EQ(built, 1);
  EXPECT_EQ(*capture.events().at(0).field("f"), "v");
}

TEST(LogTest, ASinkTakesItsLevelAndAboveAndACaptureRestoresTheLevel) {
  std::vector<LogEvent> seen;
  set_log_sink([&](const LogEvent& e) { seen.push_back(e); }, LogLevel::Warn);
  EXPECT_FALSE(log_enabled(LogLevel::Info));
  EXPECT_TRUE(log_enabled(LogLevel::Warn));
  LOG_INFO("vexlordb::engine", "below");
  LOG_ERROR("vexlordb::engine", "above", {{"rid", "r1"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "above");
  EXPECT_GT(seen[0].time, 0.0);
  EXPECT_EQ(seen[0].thread, static_cast<unsigned long>(pthread_self()));
  {
    ScopedLogCapture capture;  // every level while it lives
    EXPECT_TRUE(log_enabled(LogLevel::Trace));
  }
  EXPECT_FALSE(log_enabled(LogLevel::Info));
  set_log_min_level(LogLevel::Debug);
  EXPECT_TRUE(log_enabled(LogLevel::Debug));
  EXPECT_FALSE(log_enabled(LogLevel::Trace));
  // The sink holds a reference to the local `seen`, so it has to be removed before the test
  // returns.
  set_log_sink(nullptr);
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  // The level is stored, but without a sink the threshold stays one above Error.
  set_log_min_level(LogLevel::Trace);  // no sink: still nothing is taken
  EXPECT_FALSE(log_enabled(LogLevel::Error));
}

}  // namespace
}  // namespace vexlordb
