// Small TEN VAD models for tests: a stateful one and a stateless one over the same sums.
#pragma once

#include <filesystem>

#include "platform/coreml/ModelBuilder.h"

namespace tenvad_test {

using platform::coreml::ElementType;
using platform::coreml::ModelBuilder;

// Probability = sigmoid(0.1 * (mean(features) + h[0])), and the layer 1 hidden state
// counts the calls: each prediction adds 1 to it.
inline void writeStatefulModel(const std::filesystem::path& url, int stateCount = 4) {
  ModelBuilder b;
  b.input("features", ElementType::float32, {1, 3, 41});
  const char* names[] = {"lstm1_c", "lstm1_h", "lstm2_c", "lstm2_h"};
  // Takes the first stateCount names, so the count must be 2 ... 4: the sums below need lstm1_h,
  // and there are four names. Fewer than four gives a graph with a different argument list.
  for (int i = 0; i < stateCount; ++i) b.state(names[i], ElementType::float16, {1, 64});
  // h0 is sliced from the state before write_state stores the increment, so the first prediction
  // uses 0. The kept dimension of the mean and the one-element slice both have shape {1, 1}, as
  // the sum requires.
  b.op("flat", "reshape", {"features"}, {"flat"}, {{"shape", {1, 123}}})
      .op("mean", "reduce_mean", {"flat"}, {"m"}, {{"axis", -1}, {"keepdims", 1}})
      .op("h0", "slice", {"lstm1_h"}, {"h0"}, {{"axis", 1}, {"begin", 0}, {"end", 1}})
      .op("sum", "add", {"m", "h0"}, {"s"})
      .op("z", "scale", {"s"}, {"z"}, {{"mul", 0.1}})
      .op("p", "sigmoid", {"z"}, {"prob"})
      .op("next", "scale", {"lstm1_h"}, {"next"}, {{"add", 1.0}})
      .op("store", "write_state", {"next"}, {"lstm1_h"})
      .output("prob", ElementType::float32, {1, 1});
  b.write(url);
}

// The same sums without stored state: input_2 plays the part of the layer 1 hidden state and
// output_2 returns it plus 1. The counter advances only if the caller feeds the outputs back as
// the next inputs.
inline void writeStatelessModel(const std::filesystem::path& url) {
  ModelBuilder b;
  b.input("input_1", ElementType::float32, {1, 3, 41});
  for (const char* n : {"input_2", "input_3", "input_6", "input_7"})
    b.input(n, ElementType::float32, {1, 64});
  // The other three state tensors pass through unchanged, so each state input has a matching
  // output to carry forward.
  b.op("flat", "reshape", {"input_1"}, {"flat"}, {{"shape", {1, 123}}})
      .op("mean", "reduce_mean", {"flat"}, {"m"}, {{"axis", -1}, {"keepdims", 1}})
      .op("h0", "slice", {"input_2"}, {"h0"}, {{"axis", 1}, {"begin", 0}, {"end", 1}})
      .op("sum", "add", {"m", "h0"}, {"s"})
      .op("z", "scale", {"s"}, {"z"}, {{"mul", 0.1}})
      .op("p", "sigmoid", {"z"}, {"output_1"})
      .op("next", "scale", {"input_2"}, {"output_2"}, {{"add", 1.0}})
      .op("c1", "identity", {"input_3"}, {"output_3"})
      .op("h2", "identity", {"input_6"}, {"output_6"})
      .op("c2", "identity", {"input_7"}, {"output_7"})
      .output("output_1", ElementType::float32, {1, 1});
  // Same shape as the state inputs, which lets the two sets swap roles between calls.
  for (const char* n : {"output_2", "output_3", "output_6", "output_7"})
    b.output(n, ElementType::float32, {1, 64});
  b.write(url);
}

}  // namespace tenvad_test
