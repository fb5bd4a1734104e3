// Cooperative cancellation: sources, tokens and registrations.
#include "platform/concurrency/Cancellation.h"

#include <chrono>
#include <cstdio>

namespace platform::concurrency {

namespace {
// A count that divides evenly by 10^9 prints as a whole number and the rest with three rounded
// decimals: 2'000'000'000 gives "2", 1'500'000'000 gives "1.500". A positive deadline under half a
// millisecond prints as "0.000".
std::string describeDeadline(Duration deadline) {
  char buffer[64];
  const auto count = deadline.count();
  if (count % 1'000'000'000 == 0) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(count / 1'000'000'000));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(deadline).count());
  }
  return buffer;
}
}  // namespace

TimeoutError::TimeoutError(Duration deadline)
    : deadline_(deadline),
      message_("The operation timed out after " + describeDeadline(deadline) + " s.") {}

}  // namespace platform::concurrency
