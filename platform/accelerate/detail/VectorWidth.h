#pragma once

namespace platform::accelerate::detail {

// The widest vector form of this library's routines the processor runs,
// chosen once per process. VEYRA_RUNTIME_ISA=avx2 or =portable asks for a
// narrower one, as it does of the model runtime's kernels.
enum class VectorWidth { avx512, avx2, portable };
VectorWidth chosenVectorWidth() noexcept;

}  // namespace platform::accelerate::detail
