#pragma once

// The Silero VAD v6 network as a program of the model runtime: the 32 ms model
// (input [1, 576]) and the derived 256 ms model (input [1, 4160]; eight 32 ms
// steps with the recurrent state carried, output the largest of the eight
// probabilities).

#include "SileroWeights.h"
#include "platform/coreml/ModelBuilder.h"

namespace silero {

// steps = 1 for the 32 ms model, 8 for the 256 ms model.
platform::coreml::ModelBuilder buildProgram(const Weights& w, int steps);

}  // namespace silero
