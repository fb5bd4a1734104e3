#pragma once
// The system log as plug-ins use it, safe on real-time threads: a message is
// formatted into a fixed buffer on the caller's stack and handed to a
// lock-free queue; a background thread started by openSystemLog writes it to
// syslog (or to a sink installed by a test). Logging neither locks nor
// allocates on the caller's thread. When the queue is full the message is
// dropped and counted.

#include <cstdint>
#include <functional>
#include <string_view>

namespace platform::coreaudio::plugin {

enum class LogPriority : int { debug = 7, info = 6, notice = 5, warning = 4, error = 3 };

// Starts the writer thread (once per process) with the identity given to
// syslog. Messages logged before are kept (up to the queue's capacity).
void openSystemLog(const char* identity);
// Whether messages of this priority are written (default: notice and above;
// "info" and "debug" when the environment variable VEYRA_LOG_LEVEL says so).
bool systemLogEnabled(LogPriority priority);
void setSystemLogLevel(LogPriority lowestEnabled);
// printf-style; messages longer than 255 bytes are cut.
void systemLog(LogPriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// For threads that must not even format a message (a graph's data thread):
// the format and up to four values are queued as they are, and the writer
// thread formats them. `format` (copied, up to 255 bytes) takes every value
// as unsigned long long ("%llu").
void systemLogValues(LogPriority priority, const char* format, std::uint64_t a = 0,
                     std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0) noexcept;

// A sink replacing syslog, called on the writer thread; empty restores syslog.
// Messages logged before the call are first written where they were headed
// (flushSystemLog); not to be called from a sink.
using SystemLogSink = std::function<void(LogPriority, std::string_view)>;
void setSystemLogSink(SystemLogSink sink);
// Blocks until every message logged before the call has been written.
void flushSystemLog();
// Messages dropped because the queue was full.
std::uint64_t systemLogDroppedCount();

}  // namespace platform::coreaudio::plugin
