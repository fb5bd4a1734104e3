#pragma once
// Builds the streaming DeepFilterNet3 model from the upstream weights: N model
// steps per call, the recurrent memory carried in six state tensors that are
// fed as inputs and returned as "<name>_next" outputs.
//
// Inputs:  feat_erbs [1,N,1,32], feat_specs [1,N,1,96,2] (re, im),
//          specs [1,N,1,481,2] when requested (declared, never read),
//          state_enc [1,256,1], state_erb [1,512,1], state_df [1,512,1],
//          state_erb_conv [1,1,2,32], state_df_conv [1,2,2,96],
//          state_df_convp [1,64,4,96].
// Outputs: masks [1,1,N,32], df_coefs [1,N,96,10], and the six states "_next".
//
// State layout: GRU hiddens as [1,H,1] (two-layer GRUs: layer 0 then layer 1);
// the convolution windows hold the last inputs of the previous call, oldest
// first along axis 2 (ERB features; complex features per re/im plane; c0 per
// channel). All zero at stream start.

#include <cstdint>
#include <string>

#include "Dfn3Weights.h"
#include "platform/coreml/ModelBuilder.h"

namespace tools::dfn3 {

struct ExportOptions {
  int64_t frames = 10;     // model steps per call
  bool specsInput = true;  // declare the raw spectrum input "specs"
  // Store the GRUs' input and recurrent weights as float16 (half the memory
  // traffic of the recurrent steps; the runtime reads them as halves).
  bool halfGruWeights = false;
};

// Name of the model in the resource bundle (without ".mlmodelc").
inline constexpr const char* kStandardResourceName = "DeepFilterNet3_ANE";

platform::coreml::ModelBuilder buildModel(const Weights& weights, const ExportOptions& options);

}  // namespace tools::dfn3
