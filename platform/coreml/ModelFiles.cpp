// A model container's files: the program text and its weights.
#include "platform/coreml/detail/ModelFiles.h"

#include <fstream>

#include "platform/coreml/ModelError.h"

namespace platform::coreml::detail {

// Reads a model directory: the program text at once, each weight file on first request. Loaded
// weight bytes stay in loaded_ and are handed out as spans until copied() drops them.
bool readFile(const std::filesystem::path& path, std::vector<std::byte>& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg() gives -1 on failure.
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  out.resize(size_t(size));
  // An empty file counts as read, with no bytes.
  if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), size)) return false;
  return true;
}

ModelFiles ModelFiles::read(const std::filesystem::path& url) {
  ModelFiles files;
  files.url = url;
  // A trailing slash leaves the filename empty, so "a/Tiny.mlmodelc/" takes "Tiny" from its parent
  // path.
  files.name = url.filename().empty() ? url.parent_path().stem().string() : url.stem().string();
  std::error_code ec;
  if (!std::filesystem::is_directory(url, ec))
    throw ModelError(ModelErrorKind::io,
                     "model '" + files.name + "': no model directory at " + url.string());
  std::vector<std::byte> bytes;
  if (!readFile(url / "model.mil", bytes))
    throw ModelError(ModelErrorKind::io, "model '" + files.name + "': cannot read model.mil");
  files.programText.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return files;
}

std::optional<std::span<const std::byte>> ModelFiles::weightBytes(std::string_view weight) {
  auto it = loaded_.find(weight);
  if (it == loaded_.end()) {
    std::vector<std::byte> bytes;
    if (!readFile(url / "weights" / (std::string(weight) + ".bin"), bytes)) return std::nullopt;
    it = loaded_.emplace(std::string(weight), std::move(bytes)).first;
  }
  // The span points into loaded_ and is valid until copied() is called for this weight.
  return std::span<const std::byte>(it->second);
}

// Frees the bytes once the caller has its own copy; a later weightBytes() reads the file again.
// Unknown names are ignored.
void ModelFiles::copied(std::string_view weight) {
  if (auto it = loaded_.find(weight); it != loaded_.end()) loaded_.erase(it);
}

std::string ModelFiles::describe(std::string_view weight) const {
  return "weights/" + std::string(weight) + ".bin";
}

}  // namespace platform::coreml::detail
