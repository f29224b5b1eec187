#include "base/log.h"

#include <atomic>

namespace vexlordb {

namespace {

// The sink is replaced rarely and read on every event: readers take a
// reference-counted snapshot, so a sink swapped out mid-call stays alive.
std::atomic<bool> g_enabled{false};
std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;

std::shared_ptr<const LogSink> current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
}

LogSink swap_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  LogSink previous = g_sink ? *g_sink : LogSink();
  g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  g_enabled.store(g_sink != nullptr, std::memory_order_release);
  return previous;
}

}  // namespace

const std::string* LogEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void set_log_sink(LogSink sink) { swap_sink(std::move(sink)); }

bool log_enabled() { return g_enabled.load(std::memory_order_acquire); }

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  auto sink = current_sink();
  if (!sink) return;
  LogEvent event{level, std::string(target), std::string(message),
                 std::vector<LogField>(fields)};
  (*sink)(event);
}

void log_event(const LogEvent& event) {
  if (auto sink = current_sink()) (*sink)(event);
}

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  previous_ = swap_sink([state](const LogEvent& e) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->events.push_back(e);
  });
}

ScopedLogCapture::~ScopedLogCapture() { swap_sink(std::move(previous_)); }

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
