// The interface of every voice-activity engine: a 16 kHz chunk in, a speech probability out.
#pragma once

#include <memory>
#include <span>

#include "SonarelVAD/VADModelVariant.h"

namespace sonarel::vad {

// One chunk of 16 kHz audio in, the probability that it holds speech out.
class VADPredicting {
 public:
  virtual ~VADPredicting() = default;
  virtual VADModelVariant variant() const = 0;
  // The chunk must hold exactly chunkSamples(variant()) samples.
  virtual float predict(std::span<const float> chunk) = 0;
  // Clears the recurrent state and the context; does not fail.
  virtual void reset() noexcept = 0;
};

}  // namespace sonarel::vad
