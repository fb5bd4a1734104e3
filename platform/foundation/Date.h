#pragma once

// Wall-clock instants counted, as the platform's Date does, in seconds since
// the reference date 2001-01-01 00:00:00 UTC; plus a monotonic uptime clock
// and shortest round-trip number text.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// Seconds from 1970-01-01 to 2001-01-01 (UTC).
inline constexpr double kTimeIntervalBetween1970AndReferenceDate = 978307200.0;

class Date {
 public:
  constexpr Date() = default;
  static Date now();
  static constexpr Date fromTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }
  static constexpr Date fromTimeIntervalSince1970(double seconds) {
    return Date(seconds - kTimeIntervalBetween1970AndReferenceDate);
  }
  static Date fromSystemClock(std::chrono::system_clock::time_point time);
  // From a POSIX timespec-like pair (seconds and nanoseconds since 1970).
  static Date fromUnix(std::int64_t seconds, std::int64_t nanoseconds);

  constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
  constexpr double timeIntervalSince1970() const {
    return seconds_ + kTimeIntervalBetween1970AndReferenceDate;
  }
  constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
  constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }
  std::chrono::system_clock::time_point systemClockTime() const;

  constexpr auto operator<=>(const Date&) const = default;

 private:
  constexpr explicit Date(double seconds) : seconds_(seconds) {}
  double seconds_ = 0.0;
};

// Monotonic time since an arbitrary fixed point (boot), unaffected by wall
// clock changes.
std::uint64_t monotonicUptimeNanoseconds() noexcept;
double monotonicUptimeSeconds() noexcept;

// The shortest decimal text that reads back to exactly `value` (std::to_chars).
std::string shortestRoundTripText(double value);
// Parses a whole decimal number after trimming white space and line breaks;
// nothing when the rest is empty or not entirely a number.
std::optional<double> parseDouble(std::string_view text);

}  // namespace platform::foundation
