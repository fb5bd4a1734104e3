#pragma once
// A private D-Bus bus (its own dbus-daemon) and a small RealtimeKit on it, for the
// tests of requestRealtimePriority.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TempDir.h"

namespace platform::concurrency::testing {

// A dbus-daemon of its own, reachable by every user (its socket and folder open to
// all), stopped on destruction. Throws when dbus-daemon cannot be started.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  testsupport::TempDir dir_{"veyra-private-bus"};
  pid_t daemon_ = -1;
  std::string address_;
};

// org.freedesktop.RealtimeKit1 on a bus, checking what RealtimeKit checks: the thread
// belongs to the caller, the caller's RLIMIT_RTTIME (soft and hard) is set no higher
// than RTTimeUSecMax, the priority is within MaxRealtimePriority, the nice value not
// below MinNiceLevel. A granted request is applied (SCHED_RR | SCHED_RESET_ON_FORK, or
// the thread's nice value), which takes a root test process.
class FakeRealtimeKit {
 public:
  enum class Answer { grant, refuse, silent };
  struct Config {
    int maxRealtimePriority = 20;
    int minNiceLevel = -15;
    std::int64_t rttimeUSecMax = 200'000;
    Answer realtime = Answer::grant;
    Answer highPriority = Answer::grant;
  };
  struct Call {
    std::string method;
    std::uint64_t thread = 0;
    std::int64_t value = 0;  // the priority or nice value asked for
    pid_t caller = 0;
    // Empty when granted, else the error answered (or "silent").
    std::string refusal;
  };

  // Connects to `address`, takes RealtimeKit's name and serves it on a thread of its own.
  FakeRealtimeKit(const std::string& address, Config config);
  ~FakeRealtimeKit();
  FakeRealtimeKit(const FakeRealtimeKit&) = delete;
  FakeRealtimeKit& operator=(const FakeRealtimeKit&) = delete;

  std::vector<Call> calls() const;

  // Property and method handlers (sd-bus callbacks), public for the vtable only.
  struct Handlers;

 private:
  void serve();
  void record(Call call);

  Config config_;
  void* bus_ = nullptr;   // sd_bus*
  void* slot_ = nullptr;  // sd_bus_slot*
  std::atomic<bool> quit_{false};
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::thread thread_;
};

}  // namespace platform::concurrency::testing
