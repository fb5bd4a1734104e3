// Reading the live tools' command-line values: a value is taken only when
// the whole of it spells a number inside the range the option allows, so a
// typo, NaN, an infinity or a value too large for its type is refused with a
// line that names the option, never run with.
#pragma once

#include <sched.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace bench {

/// `text` as a finite number in [lo, hi]; false, with a line on standard
/// error from `program`, when it is anything else.
inline bool readNumber(const char* program, std::string_view option, std::string_view text,
                       double lo, double hi, double& out) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
      value < lo || value > hi) {
    std::fprintf(stderr, "%s: %.*s takes a number from %g to %g, not '%.*s'\n", program,
                 static_cast<int>(option.size()), option.data(), lo, hi,
                 static_cast<int>(text.size()), text.data());
    return false;
  }
  out = value;
  return true;
}

/// `text` as a whole number in [lo, hi]; false, with a line on standard
/// error from `program`, when it is anything else.
template <typename Whole>
bool readWhole(const char* program, std::string_view option, std::string_view text, long long lo,
               long long hi, Whole& out) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < lo || value > hi) {
    std::fprintf(stderr, "%s: %.*s takes a whole number from %lld to %lld, not '%.*s'\n", program,
                 static_cast<int>(option.size()), option.data(), lo, hi,
                 static_cast<int>(text.size()), text.data());
    return false;
  }
  out = static_cast<Whole>(value);
  return true;
}

/// Whether this process may run on processor `cpu` (a stall made on one it
/// may not use would never reach the threads pinned there); false, with a
/// line on standard error from `program`, when not.
inline bool mayRunOn(const char* program, std::string_view option, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0 && cpu < CPU_SETSIZE && sched_getaffinity(0, sizeof set, &set) == 0 &&
      CPU_ISSET(cpu, &set))
    return true;
  std::fprintf(stderr, "%s: %.*s %d is not a processor this process may use\n", program,
               static_cast<int>(option.size()), option.data(), cpu);
  return false;
}

}  // namespace bench
