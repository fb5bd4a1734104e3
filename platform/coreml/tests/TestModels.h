#pragma once
// Small models and helpers shared by the runtime's tests.

#include <random>
#include <string>

#include "testsupport/TempDir.h"

#include "platform/coreml/ModelBuilder.h"

namespace platform::coreml::testmodels {

using TempDir = testsupport::TempDir;

inline std::vector<float> randomValues(size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// x [1, n] -> y = x (identity), outputs declared with `outType`.
inline ModelBuilder identityModel(int n, ElementType inType = ElementType::float32,
                                  ElementType outType = ElementType::float32) {
  ModelBuilder b;
  b.input("x", inType, {1, n}).op("copy", "identity", {"x"}, {"y"}).output("y", outType, {1, n});
  return b;
}

// x [1, n] -> y = gain * x.
inline ModelBuilder gainModel(int n, float gain) {
  ModelBuilder b;
  b.input("x", ElementType::float32, {1, n})
      .weight("gain", {1}, {gain})
      .op("scale", "mul", {"x", "gain"}, {"y"})
      .output("y", ElementType::float32, {1, n});
  return b;
}

// A stateful model whose state "calls" counts predictions; output = calls after the call.
inline ModelBuilder countingModel(ElementType stateType = ElementType::float16) {
  ModelBuilder b;
  b.input("x", ElementType::float32, {1})
      .state("calls", stateType, {1})
      .weight("one", {1}, {1.0f})
      .op("inc", "add", {"calls", "one"}, {"next"})
      .op("store", "write_state", {"next"}, {"calls"})
      .op("out", "identity", {"next"}, {"count"})
      .output("count", ElementType::float32, {1});
  return b;
}

}  // namespace platform::coreml::testmodels
