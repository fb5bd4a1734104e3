// Preconditions that end the process with a message when broken.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace veyra::pipeline::detail {

/// Stops the process with `message` when a caller broke a rule that only code
/// can break (a wrong size, a capacity that is not a power of two, ...).
[[noreturn]] inline void preconditionFailure(const char* message) noexcept {
  std::fprintf(stderr, "VeyraAudioPipeline: precondition failed: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

inline void require(bool condition, const char* message) noexcept {
  if (!condition) preconditionFailure(message);
}

}  // namespace veyra::pipeline::detail
