#pragma once

#include <optional>

#include "SonarelCore/ComputeBackend.h"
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

}  // namespace sonarel::core
