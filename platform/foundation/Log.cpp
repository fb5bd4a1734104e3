// Structured logging to the journal or standard error, and its capture for tests.
#include "platform/foundation/Log.h"

#include <systemd/sd-journal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace platform::foundation {

// Formats log lines and delivers each one to a single destination. The Logger methods build a
// LogEntry and pass it to emit, which tries the newest live capture, then the journal, then
// standard error. Captures register their State on a process-wide stack guarded by captureMutex,
// while the entries inside a State have a mutex of their own. The State is shared, so a line being
// delivered while its capture is destroyed still has somewhere to go.
struct ScopedLogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogEntry> entries;
};

namespace {

// Guards the stack of captures, not their entries. A function-local static exists from its first
// use, so static initializers elsewhere can log.
std::mutex& captureMutex() {
  static std::mutex m;
  return m;
}

// Hold captureMutex() while using the returned reference.
std::vector<std::shared_ptr<ScopedLogCapture::State>>& captureStack() {
  static std::vector<std::shared_ptr<ScopedLogCapture::State>> stack;
  return stack;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// Checked once per process: a journal socket that appears later is not noticed.
bool journalReachable() {
  static const bool reachable = [] {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
  }();
  return reachable;
}

void writeToStandardError(const LogEntry& entry) {
  if (entry.level == LogLevel::debug) return;  // debug lines only reach the journal
  std::string line;
  // Brackets, separators, the longest level name and the newline take 13 characters, so 16 spares
  // a reallocation.
  line.reserve(entry.message.size() + entry.subsystem.size() + entry.category.size() + 16);
  line += '[';
  line += entry.subsystem;
  line += ':';
  line += entry.category;
  line += "] ";
  line += logLevelName(entry.level);
  line += ": ";
  line += entry.message;
  line += '\n';
  static std::mutex stderrMutex;
  // The line is complete before the lock is taken and goes out in one write, so lines from several
  // threads do not mix.
  std::lock_guard lock(stderrMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void emit(const LogEntry& entry) {
  {
    std::shared_ptr<ScopedLogCapture::State> capture;
    {
      std::lock_guard lock(captureMutex());
      // Copy the pointer and release the stack lock before locking the entries. The two locks are
      // thus not held together here, and the copy keeps the State alive.
      if (!captureStack().empty()) capture = captureStack().back();
    }
    if (capture) {
      std::lock_guard lock(capture->mutex);
      capture->entries.push_back(entry);
      return;
    }
  }
  if (journalReachable()) {
    // The fields are passed as C strings, so the journal gets a message only up to an embedded
    // null character. The final nullptr ends the argument list.
    const int rc = sd_journal_send(
        "MESSAGE=%s", entry.message.c_str(), "PRIORITY=%i", syslogPriority(entry.level),
        "SUBSYSTEM=%s", entry.subsystem.c_str(), "CATEGORY=%s", entry.category.c_str(), nullptr);
    // A negative result means the journal did not take the line, which then falls through to
    // standard error.
    if (rc >= 0) return;
  }
  writeToStandardError(entry);
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "notice";
}

std::string stringVPrintf(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf consumes its argument list, so it works on a copy and leaves `args` for
  // the second pass.
  va_copy(copy, args);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // A formatting error yields an empty string.
  if (needed < 0) return {};
  // `needed` leaves out the terminator: 255 characters still fit the buffer, 256 need the second
  // pass.
  if (static_cast<std::size_t>(needed) < sizeof small)
    return std::string(small, static_cast<std::size_t>(needed));
  // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it
  // again.
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

std::string stringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = stringVPrintf(format, args);
  va_end(args);
  return out;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
  emit(LogEntry{subsystem_, category_, level, std::string(message)});
}

// A macro, because va_start has to run in the variadic function itself. It relies on that function
// naming its last fixed parameter `format`.
#define VEYRA_LOGF_BODY(level)                       \
  va_list args;                                      \
  va_start(args, format);                            \
  std::string message = stringVPrintf(format, args); \
  va_end(args);                                      \
  log(level, message);

void Logger::logf(LogLevel level, const char* format, ...) const { VEYRA_LOGF_BODY(level) }
void Logger::debugf(const char* format, ...) const { VEYRA_LOGF_BODY(LogLevel::debug) }
void Logger::infof(const char* format, ...) const { VEYRA_LOGF_BODY(LogLevel::info) }
void Logger::noticef(const char* format, ...) const { VEYRA_LOGF_BODY(LogLevel::notice) }
void Logger::errorf(const char* format, ...) const { VEYRA_LOGF_BODY(LogLevel::error) }
void Logger::faultf(const char* format, ...) const {VEYRA_LOGF_BODY(LogLevel::fault)}
#undef VEYRA_LOGF_BODY

ScopedLogCapture::ScopedLogCapture()
    : state_(std::make_shared<State>()) {
  std::lock_guard lock(captureMutex());
  captureStack().push_back(state_);
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard lock(captureMutex());
  auto& stack = captureStack();
  // Removes this capture's own State wherever it stands, so captures may end in an order other
  // than the reverse of their creation.
  stack.erase(std::remove(stack.begin(), stack.end(), state_), stack.end());
}

// Returns a copy, which later log lines do not change.
std::vector<LogEntry> ScopedLogCapture::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::size_t ScopedLogCapture::count(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->entries.begin(), state_->entries.end(),
                    [&](const LogEntry& e) { return e.message == message; }));
}

bool ScopedLogCapture::contains(std::string_view message) const { return count(message) > 0; }

bool ScopedLogCapture::contains(LogLevel level, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->entries.begin(), state_->entries.end(),
                     [&](const LogEntry& e) { return e.level == level && e.message == message; });
}

// An empty fragment matches any entry, so the result is then true as soon as one line was
// recorded.
bool ScopedLogCapture::containsSubstring(std::string_view fragment) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->entries.begin(), state_->entries.end(), [&](const LogEntry& e) {
    return e.message.find(fragment) != std::string::npos;
  });
}

// Only drops what was recorded; the capture stays on the stack and goes on receiving lines.
void ScopedLogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
}

}  // namespace platform::foundation
