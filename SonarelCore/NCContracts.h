// The contracts an engine reports to the pipeline: runtime kind, input layout and framing.
#pragma once

#include <cstdint>

namespace sonarel::core {

/// Execution technology an engine reports.
enum class NCRuntimeKind : std::uint8_t { nativeC, coreML, hybrid, bnns };

/// What a model consumes.
enum class NCInputLayout : std::uint8_t {
  waveform,
  waveformWindowed,
  spectrum,
  compressedSpectrum,
  features,
};

/// How a model is framed.
struct NCModelContract {
  std::int64_t modelSampleRate = 0;
  std::int64_t inferenceChunkSamples = 0;
  std::int64_t analysisWindowSize = 0;
  std::int64_t batchFrames = 0;
  std::int64_t schedulerLookaheadFrames = 0;
  std::int64_t algorithmicLookaheadFrames = 0;
  NCRuntimeKind runtime = NCRuntimeKind::nativeC;
  NCInputLayout inputLayout = NCInputLayout::waveform;

  friend bool operator==(const NCModelContract&, const NCModelContract&) = default;
};

/// How an engine behaves as a stream.
struct NCStreamContract {
  std::int64_t streamSampleRate = 0;
  std::int64_t streamHopSize = 0;
  std::int64_t latencyInSamples = 0;
  bool requiresExactHop = false;
  bool supportsPartialFlush = false;

  friend bool operator==(const NCStreamContract&, const NCStreamContract&) = default;
};

/// Anything that can describe its model framing.
class NCContractProviding {
 public:
  virtual ~NCContractProviding() = default;
  virtual NCModelContract ncModelContract() const = 0;
};

/// Anything that can also describe its streaming behaviour.
class NCStreamingContractProviding : public NCContractProviding {
 public:
  virtual NCStreamContract streamContract() const = 0;
};

}  // namespace sonarel::core
