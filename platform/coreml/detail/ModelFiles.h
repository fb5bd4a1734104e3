#pragma once
// Internal: reading a model directory (model.mil and weights/).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/coreml/Program.h"

namespace platform::coreml::detail {

class ModelFiles final : public WeightSource {
 public:
  // Reads model.mil; weights are read when asked for. Throws ModelError (io)
  // when the directory or model.mil cannot be read.
  static ModelFiles read(const std::filesystem::path& url);

  std::string name;  // the directory's name without extension
  std::filesystem::path url;
  std::string programText;

  std::optional<std::span<const std::byte>> weightBytes(std::string_view name) override;
  std::string describe(std::string_view name) const override;
  void copied(std::string_view name) override;

 private:
  std::map<std::string, std::vector<std::byte>, std::less<>> loaded_;
};

// Reads a whole file; false when it cannot be read.
bool readFile(const std::filesystem::path& path, std::vector<std::byte>& out);

}  // namespace platform::coreml::detail
