// Structured event logging: a level, a target ("vexlordb::engine"), a
// message and named fields.
//
// No sink is installed by default, so an event logged through the macros
// below costs one atomic load. A host
// or a test installs a sink with set_log_sink(); the sink is called on the
// thread that logs, which may be an engine worker thread, so a sink must not
// call into Python. ScopedLogCapture collects events for tests.

#ifndef VEXLORDB_BASE_LOG_H_
#define VEXLORDB_BASE_LOG_H_

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlordb {

// Error marks stored data found damaged: the operation goes on without it.
enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogField {
  std::string name;
  std::string value;
};

struct LogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  // Value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs (or, with an empty function, removes) the process-wide sink.
void set_log_sink(LogSink sink);

// True when a sink is installed; lets callers skip building fields.
bool log_enabled();

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
// The same for an event whose fields were gathered beforehand.
void log_event(const LogEvent& event);

// The logging macros test for a sink before anything else is evaluated, so
// a call's fields (often formatted numbers or copied texts) cost nothing
// when no sink is installed:
//   LOG_WARN("vexlordb::engine", "message", {{"op_id", id}, {"n", std::to_string(n)}});
#define VEXLORDB_LOG_AT(level, target, ...)                              \
  do {                                                                   \
    if (::vexlordb::log_enabled()) {                                     \
      ::vexlordb::log_event(::vexlordb::LogLevel::level, target, __VA_ARGS__); \
    }                                                                    \
  } while (false)
#define LOG_TRACE(target, ...) VEXLORDB_LOG_AT(Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VEXLORDB_LOG_AT(Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VEXLORDB_LOG_AT(Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VEXLORDB_LOG_AT(Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) VEXLORDB_LOG_AT(Error, target, __VA_ARGS__)

// Installs a sink that records every event for the capture's lifetime and
// restores the previous sink afterwards. Thread-safe.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogEvent> events() const;
  // Events whose message equals `message`.
  std::vector<LogEvent> with_message(std::string_view message) const;

 private:
  struct State {
    std::mutex mu;
    std::vector<LogEvent> events;
  };
  std::shared_ptr<State> state_;
  LogSink previous_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_LOG_H_
