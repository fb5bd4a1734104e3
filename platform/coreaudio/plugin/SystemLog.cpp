// The system log as plug-ins use it, safe on real-time threads.
#include "platform/coreaudio/plugin/SystemLog.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace platform::coreaudio::plugin {

namespace {

constexpr std::size_t kCapacity = 256;  // power of two
constexpr std::size_t kMessageBytes = 256;

// A bounded multi-producer queue of fixed-size messages (one sequence number
// per cell); producers never lock or allocate.
struct Cell {
  std::atomic<std::size_t> sequence{0};
  LogPriority priority = LogPriority::notice;
  std::size_t length = 0;
  char text[kMessageBytes] = {};
  // systemLogValues: `text` is the format, which the writer thread fills in.
  bool deferred = false;
  std::uint64_t values[4] = {};
};

LogPriority initialLevel() {
  const char* v = std::getenv("VEYRA_LOG_LEVEL");
  if (v == nullptr) return LogPriority::notice;
  std::string s(v);
  if (s == "debug") return LogPriority::debug;
  if (s == "info") return LogPriority::info;
  if (s == "warning") return LogPriority::warning;
  if (s == "error") return LogPriority::error;
  return LogPriority::notice;
}

struct LogState {
  LogState() {
    for (std::size_t i = 0; i < kCapacity; ++i)
      cells[i].sequence.store(i, std::memory_order_relaxed);
  }
  std::array<Cell, kCapacity> cells;
  std::atomic<std::size_t> enqueuePos{0};
  std::atomic<std::size_t> dequeuePos{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<int> level{static_cast<int>(initialLevel())};

  std::mutex mutex;  // writer side only: sink, wake-ups, flushes
  std::condition_variable wake;
  std::condition_variable drained;
  SystemLogSink sink;
  std::string identity = "veyra";
  bool started = false;
  std::size_t written = 0;  // messages handed to the sink or syslog
};

LogState& state() {
  static auto* s = new LogState();  // lives until the process ends
  return *s;
}

bool tryPop(LogState& s, LogPriority& priority, char* out, std::size_t& length) {
  std::size_t pos = s.dequeuePos.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = s.cells[pos & (kCapacity - 1)];
    std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (s.dequeuePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        priority = cell.priority;
        if (cell.deferred) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
          const int n = std::snprintf(out, kMessageBytes, cell.text,
                                      static_cast<unsigned long long>(cell.values[0]),
                                      static_cast<unsigned long long>(cell.values[1]),
                                      static_cast<unsigned long long>(cell.values[2]),
                                      static_cast<unsigned long long>(cell.values[3]));
#pragma GCC diagnostic pop
          length =
              n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kMessageBytes - 1);
        } else {
          length = cell.length;
          std::memcpy(out, cell.text, length);
        }
        cell.sequence.store(pos + kCapacity, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;
    } else {
      pos = s.dequeuePos.load(std::memory_order_relaxed);
    }
  }
}

void writerLoop() {
  LogState& s = state();
  char buffer[kMessageBytes];
  for (;;) {
    LogPriority priority;
    std::size_t length = 0;
    while (tryPop(s, priority, buffer, length)) {
      std::unique_lock lock(s.mutex);
      if (s.sink) {
        s.sink(priority, std::string_view(buffer, length));
      } else {
        buffer[length < kMessageBytes ? length : kMessageBytes - 1] = '\0';
        ::syslog(static_cast<int>(priority), "%s", buffer);
      }
      ++s.written;
      s.drained.notify_all();
    }
    std::unique_lock lock(s.mutex);
    s.drained.notify_all();
    // Producers do not signal (that would take a lock); poll briefly.
    s.wake.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void ensureStarted() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.started) return;
  s.started = true;
  ::openlog(s.identity.c_str(), LOG_PID, LOG_USER);
  std::thread(writerLoop).detach();
}

}  // namespace

void openSystemLog(const char* identity) {
  LogState& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.started && identity != nullptr) s.identity = identity;
  }
  ensureStarted();
}

bool systemLogEnabled(LogPriority priority) {
  return static_cast<int>(priority) <= state().level.load(std::memory_order_relaxed);
}

void setSystemLogLevel(LogPriority lowestEnabled) {
  state().level.store(static_cast<int>(lowestEnabled), std::memory_order_relaxed);
}

namespace {

// Claims the next cell for a producer (null when the queue is full: the
// message is dropped and counted); `pos` is what publishing needs.
Cell* claimCell(LogState& s, std::size_t& pos) noexcept {
  pos = s.enqueuePos.load(std::memory_order_relaxed);
  for (;;) {
    Cell* cell = &s.cells[pos & (kCapacity - 1)];
    std::size_t seq = cell->sequence.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (s.enqueuePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) return cell;
    } else if (diff < 0) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    } else {
      pos = s.enqueuePos.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace

void systemLogValues(LogPriority priority, const char* format, std::uint64_t a, std::uint64_t b,
                     std::uint64_t c, std::uint64_t d) noexcept {
  if (!systemLogEnabled(priority) || format == nullptr) return;
  LogState& s = state();
  std::size_t pos = 0;
  Cell* cell = claimCell(s, pos);
  if (cell == nullptr) return;
  // Copied, not formatted: the format may belong to a plug-in unloaded
  // before the writer thread gets to it.
  const std::size_t length = ::strnlen(format, kMessageBytes - 1);
  std::memcpy(cell->text, format, length);
  cell->text[length] = '\0';
  cell->length = length;
  cell->deferred = true;
  cell->values[0] = a;
  cell->values[1] = b;
  cell->values[2] = c;
  cell->values[3] = d;
  cell->priority = priority;
  cell->sequence.store(pos + 1, std::memory_order_release);
}

void systemLog(LogPriority priority, const char* format, ...) {
  if (!systemLogEnabled(priority)) return;
  LogState& s = state();
  std::size_t pos = 0;
  Cell* cell = claimCell(s, pos);
  if (cell == nullptr) return;
  cell->deferred = false;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(cell->text, kMessageBytes, format, args);
  va_end(args);
  cell->length = n < 0 ? 0
                       : (static_cast<std::size_t>(n) < kMessageBytes ? static_cast<std::size_t>(n)
                                                                      : kMessageBytes - 1);
  cell->priority = priority;
  cell->sequence.store(pos + 1, std::memory_order_release);
}

void setSystemLogSink(SystemLogSink sink) {
  // What was logged before goes where it was headed: a new sink sees only
  // the messages logged after it was installed.
  flushSystemLog();
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
}

void flushSystemLog() {
  ensureStarted();
  LogState& s = state();
  std::size_t target = s.enqueuePos.load(std::memory_order_acquire);
  std::unique_lock lock(s.mutex);
  s.wake.notify_all();
  // Positions are claimed in order and the single writer thread takes them in
  // order, so every message logged before the call has been written once the
  // writer has handled target of them.
  s.drained.wait(lock, [&] { return s.written >= target; });
}

std::uint64_t systemLogDroppedCount() { return state().dropped.load(std::memory_order_relaxed); }

}  // namespace platform::coreaudio::plugin
