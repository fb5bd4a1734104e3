// What an engine adapter reports for the leg's status snapshots: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace veyra::pipeline {

/// What the adapter reports for the status snapshots.
struct AdapterTelemetrySnapshot {
  std::int64_t inputFIFODepthSamples = 0;
  std::int64_t outputFIFODepthSamples = 0;
  std::uint64_t engineCallsTotal = 0;
  std::uint64_t engineErrorsTotal = 0;
  std::uint64_t nanReplacementsTotal = 0;
  std::map<std::string, std::uint64_t> engineErrorByKind;

  friend bool operator==(const AdapterTelemetrySnapshot&,
                         const AdapterTelemetrySnapshot&) = default;
};

}  // namespace veyra::pipeline
