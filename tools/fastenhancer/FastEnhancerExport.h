#pragma once

// The FastEnhancer network as a model program: "compressed_spec" [1,512,1,2]
// and the GRU states "gru_h_<i>" [1,C2,F2] in; "mask" [1,512,1,2] and
// "gru_h_<i>_next" out; everything declared Float32. State layout:
// gru_h_i[0, c, g] is hidden unit c of frequency band g.

#include "FastEnhancerWeights.h"
#include "platform/coreml/ModelBuilder.h"

namespace tools::fastenhancer {

platform::coreml::ModelBuilder buildModel(const TensorMap& weights, const Hyper& h);

// Resource name of a size ("FastEnhancer_T_48kHz", ...).
std::string resourceName(const Hyper& h);

}  // namespace tools::fastenhancer
