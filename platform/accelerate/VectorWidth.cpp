/*
 * Picks the vector width once per process from the processor's features, with an environment
 * variable that can narrow the choice but never widen it.
 */
#include "platform/accelerate/detail/VectorWidth.h"

#include <cstdlib>
#include <cstring>

namespace platform::accelerate::detail {

VectorWidth chosenVectorWidth() noexcept {
  static const VectorWidth chosen = [] {
    __builtin_cpu_init();
    const char* asked = std::getenv("VEYRA_RUNTIME_ISA");
    const bool portable = asked && std::strcmp(asked, "portable") == 0;
    // Portable also counts as narrow, so it rules out both vector forms; an unrecognised value
    // leaves the widest supported form.
    const bool narrow = portable || (asked && std::strcmp(asked, "avx2") == 0);
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (!narrow && avx2 && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq"))
      return VectorWidth::avx512;
    if (!portable && avx2) return VectorWidth::avx2;
    return VectorWidth::portable;
  }();
  return chosen;
}

}  // namespace platform::accelerate::detail
