#pragma once
// Reads the upstream DeepFilterNet3 weights: three OpenVINO IR graphs
// (enc, erb_dec, df_dec), each a graph text (.xml) plus a flat weight blob
// (.bin). Only the float32 constants are kept; they are keyed by file stem and
// the constant's layer name, because names repeat across the three files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tools::dfn3 {

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// One upstream file and the digest it must have.
struct SourceFile {
  std::string_view name;
  uint64_t bytes;
  std::string_view sha256;
};
// The six files, in the order they are checked.
const std::vector<SourceFile>& sourceFiles();

// Raised when a weight file is missing, damaged or not what the exporter expects.
class WeightError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks size and SHA-256 of the six files in `dir`; throws WeightError naming
// the first file that is missing or differs.
void verifySourceFiles(const std::filesystem::path& dir);

class Weights {
 public:
  // Verifies the six files, then reads every float32 constant of the three graphs.
  static Weights load(const std::filesystem::path& dir);

  // The tensor `name` of graph `stem` ("enc", "erb_dec", "df_dec"); throws WeightError.
  const Tensor& at(std::string_view stem, std::string_view name) const;
  size_t size() const;

 private:
  std::map<std::string, std::map<std::string, Tensor, std::less<>>, std::less<>> graphs_;
};

}  // namespace tools::dfn3
