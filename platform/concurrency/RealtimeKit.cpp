// RealtimeKit over sd-bus, every exchange bounded by its own deadline.
#include "platform/concurrency/RealtimeKit.h"

#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

namespace platform::concurrency {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";

using Clock = std::chrono::steady_clock;

// One call in flight: its slot (dropping it cancels the call) and its answer.
struct PendingCall {
  sd_bus_slot* slot = nullptr;
  sd_bus_message* reply = nullptr;

  PendingCall() = default;
  // A copy would release the same references twice, and sd-bus holds this object's address as
  // userdata, so it must stay where it is while the call is pending.
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    // Dropping the slot first means takeReply can no longer be called with a pointer to this
    // object. Both unref functions accept null, which covers calls never sent or never answered.
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(reply);
  }
};

// Runs inside sd_bus_process. The message is only borrowed during the callback, so it takes its
// own reference. Error replies arrive here too: a non-null reply means answered, not succeeded.
int takeReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* call = static_cast<PendingCall*>(userdata);
  call->reply = sd_bus_message_ref(message);
  return 0;
}

// Gives "name: message", or just the name when the message is missing or empty. The cast is needed
// because the sd-bus getter takes a non-const pointer.
std::string errorText(const sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(const_cast<sd_bus_message*>(reply));
  if (error == nullptr) return {};
  std::string text = error->name != nullptr ? error->name : "error";
  if (error->message != nullptr && *error->message != '\0')
    text += std::string(": ") + error->message;
  return text;
}

std::string noAnswer(std::chrono::milliseconds timeout) {
  return "no answer within " + std::to_string(timeout.count()) + " ms";
}

// sd-bus reports failures as negative errno values, so the sign is flipped for strerror.
std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// An integer property's value from a Properties.Get reply (a variant of i, u, x or t).
bool readInteger(sd_bus_message* reply, std::int64_t& value) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(reply, &type, &contents) <= 0 || type != 'v' || contents == nullptr)
    return false;
  const std::string inner = contents;
  if (sd_bus_message_enter_container(reply, 'v', inner.c_str()) < 0) return false;
  // Stays negative when the variant holds some other type, so the function then returns false.
  int r = -EINVAL;
  if (inner == "i") {
    std::int32_t v = 0;
    r = sd_bus_message_read_basic(reply, 'i', &v);
    value = v;
  } else if (inner == "u") {
    std::uint32_t v = 0;
    r = sd_bus_message_read_basic(reply, 'u', &v);
    value = v;
  } else if (inner == "x") {
    std::int64_t v = 0;
    r = sd_bus_message_read_basic(reply, 'x', &v);
    value = v;
  } else if (inner == "t") {
    std::uint64_t v = 0;
    r = sd_bus_message_read_basic(reply, 't', &v);
    // Values above the signed maximum are capped, because a plain cast would turn them negative:
    // 2^64 - 1 becomes 2^63 - 1.
    value = static_cast<std::int64_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  }
  return r > 0;
}

}  // namespace

struct RealtimeKitConnection::Bus {
  sd_bus* bus = nullptr;
  // Accepts null, so a Bus whose opening failed can be destroyed as well.
  ~Bus() { sd_bus_close_unref(bus); }

  // Runs the connection until every call has its answer (true) or the deadline passes
  // or the connection fails (false, with the reason).
  bool runUntilAnswered(std::span<PendingCall> calls, Clock::time_point deadline,
                        std::chrono::milliseconds timeout, std::string& failure) const {
    // Each turn checks for answers, then processes pending traffic, and sleeps only when nothing
    // was left to process.
    for (;;) {
      bool answered = true;
      for (const auto& call : calls) answered = answered && call.reply != nullptr;
      if (answered) return true;
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) {
        failure = "connection lost (" + errnoText(processed) + ")";
        return false;
      }
      // A positive result means some work was done and more may be queued, so go round again
      // before sleeping.
      if (processed > 0) continue;
      const auto now = Clock::now();
      if (now >= deadline) {
        failure = noAnswer(timeout);
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      // The wait is relative and in microseconds. The cast rounds down, so adding 1 keeps a
      // remainder of 400 ns from becoming a zero wait that would spin until the deadline.
      const int waited = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()) + 1);
      // A signal interrupting the wait is no failure; the next turn works out the remaining time
      // afresh.
      if (waited < 0 && waited != -EINTR) {
        failure = "connection lost (" + errnoText(waited) + ")";
        return false;
      }
    }
  }

  // One method call of RealtimeKit's interface: nothing when answered without error.
  template <typename... Args>
  std::optional<std::string> call(const char* member, std::chrono::milliseconds timeout,
                                  const char* types, Args... args) const {
    // Taken before sending, so the time spent queuing the call counts against the timeout.
    const auto deadline = Clock::now() + timeout;
    // Lives on this stack frame: returning on a timeout destroys it and so cancels the call still
    // in flight.
    std::array<PendingCall, 1> calls;
    const int sent = sd_bus_call_method_async(bus, &calls[0].slot, kService, kObject, kInterface,
                                              member, takeReply, &calls[0], types, args...);
    if (sent < 0) return "cannot send (" + errnoText(sent) + ")";
    std::string failure;
    if (!runUntilAnswered(calls, deadline, timeout, failure)) return failure;
    // An error reply also ends the wait, so a refusal by the service is told apart from success
    // only here.
    if (sd_bus_message_is_method_error(calls[0].reply, nullptr)) return errorText(calls[0].reply);
    return std::nullopt;
  }
};

RealtimeKitConnection::RealtimeKitConnection(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
// Defined here, where Bus is complete, because unique_ptr needs the full type to delete it.
RealtimeKitConnection::~RealtimeKitConnection() = default;

std::unique_ptr<RealtimeKitConnection> RealtimeKitConnection::open(
    std::chrono::milliseconds timeout, std::string& refusal) noexcept {
  try {
    const auto deadline = Clock::now() + timeout;
    auto bus = std::make_unique<Bus>();
    // Connects without waiting: the authentication and the bus's greeting run in the
    // loop below, under the deadline.
    if (const int r = sd_bus_open_system(&bus->bus); r < 0 || bus->bus == nullptr) {
      // A null bus without an error code is reported as ENOTCONN, so that errnoText has a real
      // errno to describe.
      refusal = "no system bus (" + errnoText(r < 0 ? r : -ENOTCONN) + ")";
      return nullptr;
    }
    (void)sd_bus_set_method_call_timeout(
        bus->bus, static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
    // The three limits, asked at once, one round trip.
    static constexpr std::array<const char*, 3> kProperties{"MaxRealtimePriority", "MinNiceLevel",
                                                            "RTTimeUSecMax"};
    // Declared after bus, so an early return releases the slots and replies before the connection
    // is closed.
    std::array<PendingCall, 3> calls;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const int sent = sd_bus_call_method_async(bus->bus, &calls[k].slot, kService, kObject,
                                                "org.freedesktop.DBus.Properties", "Get", takeReply,
                                                &calls[k], "ss", kInterface, kProperties[k]);
      if (sent < 0) {
        refusal = "cannot send (" + errnoText(sent) + ")";
        return nullptr;
      }
    }
    // On failure runUntilAnswered has already put the reason into refusal. On success all three
    // replies are set, so the loop below can use them unchecked.
    if (!bus->runUntilAnswered(calls, deadline, timeout, refusal)) return nullptr;
    std::array<std::int64_t, 3> values{};
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // Must come before readInteger, since an error reply carries no variant and would be
      // reported as a non-integer property instead of with the service's own reason.
      if (sd_bus_message_is_method_error(calls[k].reply, nullptr)) {
        refusal = errorText(calls[k].reply);
        return nullptr;
      }
      if (!readInteger(calls[k].reply, values[k])) {
        refusal = std::string(kProperties[k]) + " is not an integer";
        return nullptr;
      }
    }
    std::unique_ptr<RealtimeKitConnection> connection(new RealtimeKitConnection(std::move(bus)));
    // The indices follow the order of kProperties: priority, nice level, then the time limit,
    // which stays 64 bits wide.
    connection->limits_ =
        Limits{static_cast<int>(values[0]), static_cast<int>(values[1]), values[2]};
    return connection;
  } catch (...) {
    // Building strings and allocating the Bus can throw, and an exception leaving this noexcept
    // function would end the process.
    refusal = "out of memory";
    return nullptr;
  }
}

std::optional<std::string> RealtimeKitConnection::makeThreadRealtime(
    std::uint64_t threadId, std::uint32_t priority, std::chrono::milliseconds timeout) noexcept {
  try {
    // The type string must match the widths of the variadic arguments, which the compiler does not
    // check: t reads 64 unsigned bits, u reads 32.
    return bus_->call("MakeThreadRealtime", timeout, "tu", threadId, priority);
  } catch (...) {
    return "out of memory";
  }
}

std::optional<std::string> RealtimeKitConnection::makeThreadHighPriority(
    std::uint64_t threadId, std::int32_t niceLevel, std::chrono::milliseconds timeout) noexcept {
  try {
    // Uses i rather than u for the second argument because raised nice levels are negative.
    return bus_->call("MakeThreadHighPriority", timeout, "ti", threadId, niceLevel);
  } catch (...) {
    return "out of memory";
  }
}

}  // namespace platform::concurrency
