// The statistics every face of the asynchronous engine runtime reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "SonarelCore/AsyncEngineRuntime.h"

namespace sonarel::core {

/// One reading of a runtime's state, rings and counters (the fields that
/// `AsyncEngineRuntime::fillDiagnostics` fills). A face with more to say
/// derives from it.
struct AsyncRuntimeDiagnostics {
  AsyncRuntimeState state = AsyncRuntimeState::stopped;
  bool isAcceptingInput = false;
  std::int64_t pendingInputSamples = 0;
  std::int64_t availableOutputSamples = 0;
  std::int64_t inputCapacity = 0;
  std::int64_t outputCapacity = 0;
  std::int64_t inputHighWaterMark = 0;
  std::int64_t outputHighWaterMark = 0;
  std::array<std::uint64_t, 10> inputRingFillHistogram{};
  std::array<std::uint64_t, 10> outputRingFillHistogram{};
  std::uint64_t rejectedEnqueueCount = 0;
  std::uint64_t droppedOutputSampleCount = 0;
  std::uint64_t processedInputSampleCount = 0;
  std::uint64_t producedOutputSampleCount = 0;
  std::uint64_t processedHopCount = 0;
  std::uint64_t requestedCommandGeneration = 0;
  std::uint64_t completedCommandGeneration = 0;
  double lastWorkerProcessTimeMs = 0;
  double maxWorkerProcessTimeMs = 0;
  std::optional<std::string> lastErrorDescription;
  std::uint64_t workerWakeSignaledCount = 0;
  std::uint64_t workerWakeTimeoutCount = 0;

  friend bool operator==(const AsyncRuntimeDiagnostics&, const AsyncRuntimeDiagnostics&) = default;
};

}  // namespace sonarel::core
