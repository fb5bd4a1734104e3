#pragma once
// Threads: Linux names (at most 15 bytes, shortened deterministically), quality-of-
// service classes for the calling thread, and a helper that starts a named thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform::concurrency {

// Longest thread name the kernel keeps (16 bytes with the terminator).
inline constexpr std::size_t kMaxThreadNameLength = 15;

// Shortens a dotted, camel-case name to at most 15 bytes, keeping it recognisable:
// names that fit are unchanged; otherwise the part after the last '.' keeps its first
// word and the initials of the following words ("Sonarel.AsyncStreamingDenoiser" ->
// "Sonarel.AsyncSD"), and a prefix too long to leave room is cut to the initials of
// its dotted components ("app.zelk.veyra.audio.async-runtime-teardown" ->
// "a.z.v.a.asyncrt"). Deterministic: equal inputs give equal outputs.
std::string shortenThreadName(std::string_view name);

// Names the calling thread: the kernel gets the shortened name, currentThreadName()
// answers the full one.
void setCurrentThreadName(std::string_view name);
// The full name given to setCurrentThreadName on this thread, else the kernel's name.
std::string currentThreadName();

// Quality-of-service classes with the platform's raw values.
enum class QualityOfService : std::uint32_t {
  userInteractive = 0x21,
  userInitiated = 0x19,
  default_ = 0x15,
  utility = 0x11,
  background = 0x09,
  unspecified = 0x00,
};

struct QualityOfServiceSetting {
  QualityOfService qualityOfService = QualityOfService::unspecified;
  int relativePriority = 0;  // 0 or negative, down to -15
};

// The calling thread's class and relative priority (unspecified, 0 until set).
std::optional<QualityOfServiceSetting> currentQualityOfService();
// Sets the calling thread's class. Utility and background also lower the thread's
// nice value where the system allows it. False for a relative priority outside -15 ... 0.
bool setCurrentQualityOfService(QualityOfService qos, int relativePriority = 0);

// Starts a thread that names itself, takes the class and then runs `body`.
std::thread startThread(std::string name, QualityOfService qos, std::function<void()> body);

}  // namespace platform::concurrency
