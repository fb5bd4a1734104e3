#pragma once

// The Silero VAD v6 network as a program of the model runtime: the 32 ms model
// (input [1, 576]) and the derived 256 ms model (input [1, 4160]; eight 32 ms
// steps with the recurrent state carried, output the largest of the eight
// probabilities).

#include <vector>

#include "SileroWeights.h"
#include "platform/coreml/ModelBuilder.h"

namespace silero {

// The window of the STFT basis (upstream's [258, 1, 256]: rows k ≤ 128 are
// w[n]·cos(2πkn/256), the rest −w[n]·sin): its first row. Throws when any row
// differs from that form by more than 1e-6, so the program's fast transform
// computes what the basis would.
std::vector<float> stftWindow(const std::vector<float>& basis);

// steps = 1 for the 32 ms model, 8 for the 256 ms model.
platform::coreml::ModelBuilder buildProgram(const Weights& w, int steps);

}  // namespace silero
