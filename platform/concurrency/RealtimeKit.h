#pragma once
// A short-lived client of RealtimeKit (org.freedesktop.RealtimeKit1, object
// /org/freedesktop/RealtimeKit1, on the system bus) for requestRealtimePriority.
//
// Every exchange runs the connection itself until its answer or its deadline, so an
// absent, silent or slow bus costs at most the timeout: sd-bus's own waits (25 s for a
// call, 90 s for the authentication) are never entered. One connection serves one
// request on one thread and is closed with it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::concurrency {

class RealtimeKitConnection final {
 public:
  struct Limits {
    int maxRealtimePriority = 0;
    int minNiceLevel = 0;
    std::int64_t rttimeUSecMax = 0;
  };

  // Connects to the system bus and reads RealtimeKit's three limits. Nothing, with the
  // reason in `refusal`, when there is no bus, RealtimeKit is not on it, or no answer
  // comes within `timeout`.
  static std::unique_ptr<RealtimeKitConnection> open(std::chrono::milliseconds timeout,
                                                     std::string& refusal) noexcept;
  ~RealtimeKitConnection();
  RealtimeKitConnection(const RealtimeKitConnection&) = delete;
  RealtimeKitConnection& operator=(const RealtimeKitConnection&) = delete;

  const Limits& limits() const noexcept { return limits_; }

  // Each answers nothing when granted, else why not (RealtimeKit's error, or that it
  // did not answer within `timeout`).
  std::optional<std::string> makeThreadRealtime(std::uint64_t threadId, std::uint32_t priority,
                                                std::chrono::milliseconds timeout) noexcept;
  std::optional<std::string> makeThreadHighPriority(std::uint64_t threadId, std::int32_t niceLevel,
                                                    std::chrono::milliseconds timeout) noexcept;

 private:
  struct Bus;
  explicit RealtimeKitConnection(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
  Limits limits_;
};

}  // namespace platform::concurrency
