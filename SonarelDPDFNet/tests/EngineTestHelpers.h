#pragma once

// What the engine tests share: a made-up spectrum, the error a call throws and
// the loading states an engine reports.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"

namespace dpdfnet_test {

/// The variant the engine tests run, unless a test names another.
inline constexpr sonarel::dpdfnet::DPDFNetVariant kVariant =
    sonarel::dpdfnet::DPDFNetVariant::dpdfnet4;

/// `bins` interleaved complex values, scale · ((i mod 11) − 5).
inline std::vector<float> spectrum(std::int64_t bins, float scale) {
  std::vector<float> v(static_cast<std::size_t>(2 * bins));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = scale * static_cast<float>(static_cast<int>(i % 11) - 5);
  return v;
}

/// The error `f` throws; a test failure when it throws none.
template <typename F>
sonarel::core::SonarelError captureError(F&& f) {
  try {
    f();
  } catch (const sonarel::core::SonarelError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return sonarel::core::SonarelError::streamFlushed();
}

/// Every loading state a load reports, in order, and the last one's message.
struct LoadingRecorder {
  std::vector<sonarel::core::ModelLoadingState::Kind> kinds;
  std::string lastMessage;
  sonarel::core::ModelLoadingProgress callback() {
    return [this](const sonarel::core::ModelLoadingState& s) {
      kinds.push_back(s.kind());
      lastMessage = s.message();
    };
  }
};

}  // namespace dpdfnet_test
