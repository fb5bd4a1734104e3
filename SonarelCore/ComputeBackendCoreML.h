// The model runtime's compute units for a compute backend (none for bnns).
#pragma once

#include <optional>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/SonarelError.h"
#include "platform/coreml/Model.h"

namespace sonarel::core {

/// The Core ML compute units of a backend: cpu -> CPU only, gpu -> CPU and
/// GPU, ane -> CPU and Neural Engine, auto -> all. `bnns` has none (callers
/// route it to a BNNS Graph engine before asking).
constexpr std::optional<platform::coreml::ComputeUnits> mlComputeUnits(
    ComputeBackend backend) noexcept {
  using platform::coreml::ComputeUnits;
  switch (backend) {
    case ComputeBackend::cpu: return ComputeUnits::cpuOnly;
    case ComputeBackend::gpu: return ComputeUnits::cpuAndGPU;
    case ComputeBackend::ane: return ComputeUnits::cpuAndNeuralEngine;
    case ComputeBackend::auto_: return ComputeUnits::all;
    case ComputeBackend::bnns: return std::nullopt;
  }
  return std::nullopt;
}

/// The compute units of a Core ML backend; `bnns` throws `invalidConfiguration`
/// (a caller that reaches this with `bnns` skipped its BNNS Graph route).
inline platform::coreml::ComputeUnits requireMLComputeUnits(ComputeBackend backend) {
  if (const auto units = mlComputeUnits(backend)) return *units;
  throw SonarelError::invalidConfiguration("Backend .bnns has no Core ML compute units");
}

}  // namespace sonarel::core
