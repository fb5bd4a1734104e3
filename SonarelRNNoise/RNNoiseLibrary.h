// The three calls the engine makes of the RNNoise library.
#pragma once

#include <memory>

namespace sonarel::rnnoise {

/// The three calls the engine makes of the RNNoise library. The real library
/// sits behind `system()`; tests can substitute a fake.
class RNNoiseLibrary {
 public:
  /// Opaque denoise state of the library.
  using State = void*;

  virtual ~RNNoiseLibrary() = default;
  /// Creates a state with the built-in model; null when the library cannot.
  virtual State create() = 0;
  /// Denoises one frame of 480 samples in 16-bit scale from `in` into `out`;
  /// returns the frame's voice probability.
  virtual float processFrame(State state, float* out, const float* in) = 0;
  virtual void destroy(State state) = 0;

  /// The real library (process-wide, stateless apart from the states it makes).
  static std::shared_ptr<RNNoiseLibrary> system();
};

}  // namespace sonarel::rnnoise
