#pragma once

// Reader of the FastEnhancer "FEW1" weight files: header, CRC-32 and count
// checks, and the tensors of each segment sliced in file order.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tools::fastenhancer {

struct Hyper {
  std::string size;      // "tiny", "base", "small"
  std::uint32_t sizeId;  // 0, 1, 2 in the header
  int c1;                // encoder/decoder channels
  int e;                 // encoder (= decoder) blocks
  int c2;                // RNNFormer channels
  int f2;                // RNNFormer bands
  int r;                 // RNNFormer blocks
  int heads;
};

// The hyperparameters of a size; throws std::invalid_argument for an unknown one.
Hyper hyperFor(const std::string& size);
// Floats a file of these hyperparameters must hold.
std::size_t expectedFloatCount(const Hyper& h);

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// Every tensor by its name ("enc_pre.w", "enc1.s", "rf0.gru.Wz", ...).
using TensorMap = std::map<std::string, Tensor>;

// Reads and checks a weight file (magic, version, size id, count, length,
// CRC, finite values, the zero attention biases); throws std::runtime_error
// naming the file and the failed check.
TensorMap readWeights(const std::filesystem::path& file, const Hyper& h);

std::uint32_t crc32(const unsigned char* data, std::size_t size);

}  // namespace tools::fastenhancer
