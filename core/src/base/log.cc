#include "base/log.h"

#include <pthread.h>

#include <atomic>
#include <tuple>

#include "base/time.h"

namespace vexlordb {

namespace {

// The lowest level taken, as an int; one above Error when no sink is
// installed. Read on every event, before anything else.
constexpr int kNothing = static_cast<int>(LogLevel::Error) + 1;
std::atomic<int> g_min_level{kNothing};

// The sink is replaced rarely and read on every event that passes the
// level: readers take a reference-counted snapshot, so a sink swapped out
// mid-call stays alive. Never destroyed: a thread the process does not
// join may log while it exits.
struct SinkState {
  std::mutex mu;
  std::shared_ptr<const LogSink> sink;  // guarded by mu
  LogLevel level = LogLevel::Trace;     // the sink's level; guarded by mu
};

SinkState& sink_state() {
  static SinkState* state = new SinkState();
  return *state;
}

std::shared_ptr<const LogSink> current_sink() {
  SinkState& s = sink_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.sink;
}

// Installs `sink` at `level` and returns the previous sink and level.
std::pair<LogSink, LogLevel> swap_sink(LogSink sink, LogLevel level) {
  SinkState& s = sink_state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::pair<LogSink, LogLevel> previous(s.sink ? *s.sink : LogSink(), s.level);
  s.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  s.level = level;
  g_min_level.store(s.sink ? static_cast<int>(level) : kNothing, std::memory_order_release);
  return previous;
}

}  // namespace

const std::string* LogEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void set_log_sink(LogSink sink, LogLevel min_level) { swap_sink(std::move(sink), min_level); }

void set_log_min_level(LogLevel min_level) {
  SinkState& s = sink_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.level = min_level;
  if (s.sink) g_min_level.store(static_cast<int>(min_level), std::memory_order_release);
}

bool log_enabled(LogLevel level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_acquire);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  auto sink = current_sink();
  if (!sink) return;
  LogEvent event{level, std::string(target), std::string(message),
                 std::vector<LogField>(fields), now_secs(),
                 static_cast<unsigned long>(pthread_self())};
  (*sink)(event);
}

void log_event(const LogEvent& event) {
  if (auto sink = current_sink()) (*sink)(event);
}

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  std::tie(previous_, previous_level_) = swap_sink(
      [state](const LogEvent& e) {
        std::lock_guard<std::mutex> lock(state->mu);
        state->events.push_back(e);
      },
      LogLevel::Trace);
}

ScopedLogCapture::~ScopedLogCapture() { swap_sink(std::move(previous_), previous_level_); }

std::vector<LogEvent> ScopedLogCapture::events() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->events;
}

std::vector<LogEvent> ScopedLogCapture::with_message(std::string_view message) const {
  std::vector<LogEvent> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vexlordb
