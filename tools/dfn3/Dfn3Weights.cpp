// Reads the upstream DeepFilterNet3 weights.
#include "Dfn3Weights.h"

#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "platform/foundation/SHA256.h"

namespace tools::dfn3 {

namespace fs = std::filesystem;

// Turns three pairs of graph text and weight blob on disk into named float tensors. Loading first
// compares every listed file's byte count and SHA-256 with the table below, and only then parses a
// graph, cuts its float constants out of the blob and stores them under file stem and layer name.
// Lookups then go by the same two keys, and a failed check or lookup raises WeightError with the
// file, stem or constant in its text.
const std::vector<SourceFile>& sourceFiles() {
  static const std::vector<SourceFile> files{
      {"enc.xml", 190864, "e7ed0095c493974b79fb030aa9945d6821bdbac090eb95aca7e2de779f1348dd"},
      {"enc.bin", 1934676, "fa1ed5feb4dd234e051188a2cda6c6f6efabefd87404cbae20fe6c9913dc9838"},
      {"erb_dec.xml", 189168, "b4e1fc737d3c1176a7536202e8e55c7d76fabbccf4a7d96467a08f6b77d5a5f8"},
      {"erb_dec.bin", 3278844, "d5e9dc11c071f72b343d5af5d344a504a903347d455952e8d4027da3ab47e792"},
      {"df_dec.xml", 126292, "a47990895104c911d602e59220b66b0524d403fdfbafb549b992ea8d9708d195"},
      {"df_dec.bin", 3325940, "7bd50b92ae1c6175be9ddb3e8cf7f81b65b95223957bcd558cb2c6ef281aa435"},
  };
  return files;
}

void verifySourceFiles(const fs::path& dir) {
  for (const auto& f : sourceFiles()) {
    const fs::path path = dir / f.name;
    // The error_code form keeps a missing file from raising filesystem_error, so callers see a
    // WeightError that names the path.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw WeightError(path.string() + ": cannot be read (" + ec.message() + ")");
    // The size is compared before hashing, so a truncated file is reported without reading its
    // contents.
    if (size != f.bytes)
      throw WeightError(path.string() + ": expected " + std::to_string(f.bytes) + " bytes, found " +
                        std::to_string(size));
    std::string digest;
    try {
      digest = platform::foundation::sha256HexOfFile(path);
    } catch (const std::exception& e) {
      throw WeightError(path.string() + ": cannot be read (" + e.what() + ")");
    }
    if (digest != f.sha256)
      throw WeightError(path.string() + ": SHA-256 " + digest + " differs from the expected " +
                        std::string(f.sha256));
  }
}

namespace {

std::vector<char> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WeightError(path.string() + ": cannot be opened");
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

// Splits "64,1,3" into {64, 1, 3}. Empty text gives no dimensions, which readGraph counts as a
// scalar.
std::vector<int64_t> parseShape(const std::string& text, const std::string& where) {
  std::vector<int64_t> shape;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    try {
      shape.push_back(std::stoll(part));
    } catch (const std::exception&) {
      throw WeightError(where + ": bad shape '" + text + "'");
    }
    if (shape.back() < 0) throw WeightError(where + ": bad shape '" + text + "'");
  }
  return shape;
}

std::map<std::string, Tensor, std::less<>> readGraph(const fs::path& dir, const std::string& stem) {
  const fs::path xmlPath = dir / (stem + ".xml");
  const std::vector<char> blob = readAll(dir / (stem + ".bin"));
  pugi::xml_document doc;
  const auto parsed = doc.load_file(xmlPath.c_str());
  if (!parsed) throw WeightError(xmlPath.string() + ": " + parsed.description());
  const auto layers = doc.child("net").child("layers");
  if (!layers) throw WeightError(xmlPath.string() + ": no <net><layers>");
  std::map<std::string, Tensor, std::less<>> tensors;
  for (const auto& layer : layers.children("layer")) {
    // Constants of other element types are skipped too, so asking at() for one of them throws.
    if (std::strcmp(layer.attribute("type").value(), "Const") != 0) continue;
    const auto data = layer.child("data");
    if (std::strcmp(data.attribute("element_type").value(), "f32") != 0) continue;
    const std::string name = layer.attribute("name").value();
    const std::string where = xmlPath.string() + ": constant '" + name + "'";
    Tensor t;
    t.shape = parseShape(data.attribute("shape").value(), where);
    // Starting at 1 makes an empty shape one value; {64, 3} gives 192 values, hence 768 bytes.
    int64_t count = 1;
    for (int64_t d : t.shape) count *= d;
    // A missing attribute reads as the largest 64-bit value, which fails the tests below instead
    // of passing as offset 0.
    const uint64_t offset = data.attribute("offset").as_ullong(~0ull);
    const uint64_t size = data.attribute("size").as_ullong(~0ull);
    if (size != uint64_t(count) * 4) throw WeightError(where + ": size does not match its shape");
    // Comparing size with the remainder avoids the wrap that offset + size could have; the first
    // test keeps that subtraction from going below zero.
    if (offset > blob.size() || size > blob.size() - offset)
      throw WeightError(where + ": lies outside the .bin");
    t.values.resize(size_t(count));
    // Copies raw bytes, so the blob's byte order must be the host's. Copying also avoids reading
    // floats through a char pointer.
    std::memcpy(t.values.data(), blob.data() + offset, size);
    tensors[name] = std::move(t);
  }
  return tensors;
}

}  // namespace

Weights Weights::load(const fs::path& dir) {
  verifySourceFiles(dir);
  Weights w;
  for (const char* stem : {"enc", "erb_dec", "df_dec"}) w.graphs_[stem] = readGraph(dir, stem);
  return w;
}

// The reference points into this object and must not outlive it.
const Tensor& Weights::at(std::string_view stem, std::string_view name) const {
  auto g = graphs_.find(stem);
  if (g == graphs_.end()) throw WeightError("no graph '" + std::string(stem) + "'");
  auto t = g->second.find(name);
  if (t == g->second.end())
    throw WeightError(std::string(stem) + ": no constant '" + std::string(name) + "'");
  return t->second;
}

// A name present in two graphs counts twice.
size_t Weights::size() const {
  size_t n = 0;
  for (const auto& [stem, tensors] : graphs_) n += tensors.size();
  return n;
}

}  // namespace tools::dfn3
