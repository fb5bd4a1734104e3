#pragma once

// Structured logging: every line carries a subsystem, a category and a level.
// Lines go to the systemd journal when one is reachable (fields SUBSYSTEM= and
// CATEGORY=), otherwise to standard error. Tests capture lines with
// ScopedLogCapture. Never log from a real-time thread.

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

enum class LogLevel { debug, info, notice, error, fault };

// "debug", "info", "notice", "error", "fault".
std::string_view logLevelName(LogLevel level);

struct LogEntry {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::notice;
  std::string message;

  bool operator==(const LogEntry&) const = default;
};

// printf-style formatting into a std::string.
std::string stringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stringVPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(LogLevel level, std::string_view message) const;

  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  // The platform's "default" level is the notice level.
  void default_(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  // printf-style variants: log.infof("Swept %d temporaries", n).
  void logf(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void noticef(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void faultf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::string subsystem_;
  std::string category_;
};

// While alive, every log line of the process (any thread) is recorded here
// instead of going to the journal or standard error. Captures nest: the most
// recent one receives the lines. Thread-safe.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  // Entries whose message equals `message` exactly.
  std::size_t count(std::string_view message) const;
  // True when some entry's message equals `message` (and level, when given).
  bool contains(std::string_view message) const;
  bool contains(LogLevel level, std::string_view message) const;
  // True when some entry's message contains `fragment`.
  bool containsSubstring(std::string_view fragment) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::foundation
