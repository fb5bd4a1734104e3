#pragma once

// Reads the 16 kHz Silero VAD v6 weights out of the upstream ONNX file. The file
// holds every weight as a Constant node inside the "then_branch" graph of the
// top-level If node; a small protobuf walk finds them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace silero {

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

class WeightsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TensorSpec {
  const char* name;
  std::vector<int64_t> shape;
};

// The 15 tensors the network needs, with their required shapes.
const std::vector<TensorSpec>& requiredTensors();

// Weights keyed by their PyTorch names ("encoder.0.reparam_conv.weight", ...).
using Weights = std::map<std::string, Tensor>;

// Parses the ONNX bytes; throws WeightsError unless all 15 tensors are present as
// float32 with the exact shapes and sizes.
Weights readWeights(std::span<const uint8_t> onnx);
Weights readWeightsFile(const std::filesystem::path& onnxFile);

}  // namespace silero
