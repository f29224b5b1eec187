// Structured event logging: a level, a target ("vexlordb::engine"), a
// message and named fields.
//
// No sink is installed by default, so an event logged through the macros
// below costs one atomic load. A host or a test installs a sink with
// set_log_sink(), with the lowest level it takes: events below it cost the
// same one load. The sink is called on the thread that logs, which may be
// an engine worker thread, and inside engine locks and transactions, so it
// must only hand the event over (the Python module queues it and delivers
// it to Python's logging later; it never waits for the interpreter lock
// here). ScopedLogCapture collects events for tests.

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
  double time = 0;           // seconds since the epoch, when it was logged
  unsigned long thread = 0;  // the logging thread (pthread_self)

  // Value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs (or, with an empty function, removes) the process-wide sink,
// which takes the events of `min_level` and above.
void set_log_sink(LogSink sink, LogLevel min_level = LogLevel::Trace);

// Changes the lowest level the installed sink takes.
void set_log_min_level(LogLevel min_level);

// True when a sink takes events of `level`; lets callers skip building
// fields.
bool log_enabled(LogLevel level);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
// The same for an event whose fields were gathered beforehand.
void log_event(const LogEvent& event);

// The logging macros test the level before anything else is evaluated, so
// a call's fields (often formatted numbers or copied texts) cost nothing
// when no sink takes it:
//   LOG_WARN("vexlordb::engine", "message", {{"op_id", id}, {"n", std::to_string(n)}});
#define VEXLORDB_LOG_AT(level, target, ...)                                     \
  do {                                                                          \
    if (::vexlordb::log_enabled(::vexlordb::LogLevel::level)) {                 \
      ::vexlordb::log_event(::vexlordb::LogLevel::level, target, __VA_ARGS__); \
    }                                                                           \
  } while (false)
#define LOG_TRACE(target, ...) VEXLORDB_LOG_AT(Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VEXLORDB_LOG_AT(Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VEXLORDB_LOG_AT(Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VEXLORDB_LOG_AT(Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) VEXLORDB_LOG_AT(Error, target, __VA_ARGS__)

// Installs a sink that records every event, of every level, for the
// capture's lifetime and restores the previous sink and its level
// afterwards. Thread-safe.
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
  LogLevel previous_level_ = LogLevel::Trace;
};

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_LOG_H_
