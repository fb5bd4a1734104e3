#pragma once
// Writes model containers (X.mlmodelc: model.mil + weights/). Used by tests and
// by the model exporters. The format and the op list are in FORMAT.md.
//
//   ModelBuilder b;
//   b.input("x", ElementType::float32, {1, 4})
//    .weight("W", {3, 4}, w).weight("b", {3}, bias)
//    .op("fc", "linear", {"x", "W", "b"}, {"y"})
//    .op("act", "relu", {"y"}, {"out"})
//    .output("out", ElementType::float16, {1, 3});
//   b.write(dir / "Tiny.mlmodelc");

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/coreml/Program.h"

namespace platform::coreml {

// An op attribute value written in the program's text form.
struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, std::initializer_list<int64_t> v);
  Attr(std::string k, const std::vector<int64_t>& v);
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
};

class ModelBuilder {
 public:
  ModelBuilder& input(std::string name, ElementType type, Shape shape);
  ModelBuilder& output(std::string name, ElementType type, Shape shape);
  ModelBuilder& state(std::string name, ElementType type, Shape shape);
  // A constant tensor. Values are in row-major order; stored as `type`
  // (float16 rounds them). Throws ModelError (parameters) on a count mismatch.
  ModelBuilder& weight(std::string name, Shape shape, std::vector<float> values,
                       ElementType type = ElementType::float32);
  // One op: label (unique), type, input tensor/weight names, output names, attributes.
  ModelBuilder& op(std::string label, std::string type, std::vector<std::string> inputs,
                   std::vector<std::string> outputs, std::vector<Attr> attributes = {});

  const ProgramText& program() const { return program_; }
  std::string programText() const { return formatProgramText(program_); }
  // Compiles the program in memory (same checks as loading); throws ModelError.
  void validate(std::string_view modelName = "builder") const;
  // Writes the container at `url`: complete under a hidden name beside it, then
  // moved into place (an existing container there is replaced). Does not
  // validate. Throws ModelError (io).
  void write(const std::filesystem::path& url) const;

 private:
  ProgramText program_;
  std::vector<std::pair<std::string, std::vector<std::byte>>> weightBytes_;
};

}  // namespace platform::coreml
