// Wall-clock instants in seconds since 2001-01-01 00:00:00 UTC.
#include "platform/foundation/Date.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace platform::foundation {

Date Date::now() { return fromSystemClock(std::chrono::system_clock::now()); }

Date Date::fromSystemClock(std::chrono::system_clock::time_point time) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so before 1970 both parts are zero or negative: -1.5 s splits
  // into -1 and -500000000, which still add up in fromUnix.
  const std::int64_t seconds = ns / 1'000'000'000;
  return fromUnix(seconds, ns - seconds * 1'000'000'000);
}

Date Date::fromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  // Subtract the offset in integers first so that nanoseconds keep their
  // precision in the double.
  const std::int64_t sinceReference =
      seconds - static_cast<std::int64_t>(kTimeIntervalBetween1970AndReferenceDate);
  // For example, 978307201 s and 500000000 ns give 1.5. For present-day dates the double resolves
  // steps of roughly 0.1 µs.
  return Date(static_cast<double>(sinceReference) + static_cast<double>(nanoseconds) * 1e-9);
}

std::chrono::system_clock::time_point Date::systemClockTime() const {
  // floor rather than truncation keeps the fraction non-negative before 2001: -0.25 splits into -1
  // and 750000000 ns.
  const double whole = std::floor(seconds_);
  // Rounding can reach a full 1000000000 ns; adding the two durations below carries it into the
  // seconds.
  const auto ns = static_cast<std::int64_t>(std::llround((seconds_ - whole) * 1e9));
  const auto unixSeconds = static_cast<std::int64_t>(whole) +
                           static_cast<std::int64_t>(kTimeIntervalBetween1970AndReferenceDate);
  // The explicit cast is needed where the system clock ticks more coarsely than nanoseconds, as
  // such a conversion is not implicit.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(ns)));
}

std::uint64_t monotonicUptimeNanoseconds() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

double monotonicUptimeSeconds() noexcept {
  // Above 2^53 ns, about 104 days of uptime, the double no longer holds every nanosecond; use the
  // integer form for exact differences.
  return static_cast<double>(monotonicUptimeNanoseconds()) * 1e-9;
}

std::string shortestRoundTripText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so result.ptr marks the end. The shortest form of a
  // double fits well within 64 characters.
  return std::string(buffer, result.ptr);
}

std::optional<double> parseDouble(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(space);
  text = text.substr(first, last - first + 1);
  // from_chars accepts a leading minus but not a plus, so "+1.5" needs its sign removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that does not fit, so "1.5x" is caught by the end check;
  // "1e999" is caught by the out-of-range error.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace platform::foundation
