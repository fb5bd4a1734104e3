// Writes model containers (X.mlmodelc) from a program built in code.
#include "platform/coreml/ModelBuilder.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/coreml/ModelError.h"
#include "platform/coreml/detail/Half.h"

namespace platform::coreml {

// Gathers a program's declarations through chained calls and turns them into a model container.
// Declarations accumulate in program_, while the weights' encoded bytes go to weightBytes_ under
// the same names. Both validate() and write() start from the same text form: the first parses and
// compiles it against the bytes in memory, the second saves it to disk beside one file per weight.
// Attribute values are turned into text as they are constructed.
Attr::Attr(std::string k, double v) : key(std::move(k)) {
  std::ostringstream s;
  // Nine significant digits are enough to restore any float32 exactly; the stream's default of six
  // is not. A whole number prints without a point, so 1.0 becomes "1".
  s.precision(9);
  s << v;
  value = s.str();
}

Attr::Attr(std::string k, std::initializer_list<int64_t> v)
    : Attr(std::move(k), std::vector<int64_t>(v)) {}

// Joins with commas and no spaces: {1, 2, 3} becomes "1,2,3", and an empty list gives an empty
// value.
Attr::Attr(std::string k, const std::vector<int64_t>& v) : key(std::move(k)) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) value += ',';
    value += std::to_string(v[i]);
  }
}

// Appends without checking, as do output(), state() and op(); problems in the program surface in
// validate() or on loading.
ModelBuilder& ModelBuilder::input(std::string name, ElementType type, Shape shape) {
  program_.inputs.push_back({std::move(name), type, std::move(shape)});
  return *this;
}

ModelBuilder& ModelBuilder::output(std::string name, ElementType type, Shape shape) {
  program_.outputs.push_back({std::move(name), type, std::move(shape)});
  return *this;
}

ModelBuilder& ModelBuilder::state(std::string name, ElementType type, Shape shape) {
  program_.states.push_back({std::move(name), type, std::move(shape)});
  return *this;
}

ModelBuilder& ModelBuilder::weight(std::string name, Shape shape, std::vector<float> values,
                                   ElementType type) {
  // Checked before anything is stored, so a mismatch leaves the builder unchanged.
  if (int64_t(values.size()) != elementCount(shape))
    throw ModelError(ModelErrorKind::parameters, "weight '" + name + "' has " +
                                                     std::to_string(values.size()) +
                                                     " values for shape " + formatShape(shape));
  std::vector<std::byte> bytes(values.size() * elementSize(type));
  if (type == ElementType::float32) {
    std::memcpy(bytes.data(), values.data(), bytes.size());
  } else {
    // This branch writes two bytes per value and so relies on elementSize() being 2 for the type.
    for (size_t i = 0; i < values.size(); ++i) {
      uint16_t h = detail::floatToHalf(values[i]);
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
  }
  // The name is copied here because the next line moves it away.
  program_.weights.push_back({name, type, std::move(shape)});
  weightBytes_.emplace_back(std::move(name), std::move(bytes));
  return *this;
}

ModelBuilder& ModelBuilder::op(std::string label, std::string type, std::vector<std::string> inputs,
                               std::vector<std::string> outputs, std::vector<Attr> attributes) {
  OpDecl op;
  op.label = std::move(label);
  op.type = std::move(type);
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  for (auto& a : attributes) op.attributes.push_back({std::move(a.key), std::move(a.value)});
  program_.ops.push_back(std::move(op));
  return *this;
}

namespace {
// Serves the builder's weights to the compiler in place of files. It holds a reference, so the
// vector must outlive it and stay unmodified while spans are in use.
class MemoryWeights final : public WeightSource {
 public:
  explicit MemoryWeights(const std::vector<std::pair<std::string, std::vector<std::byte>>>& w)
      : w_(w) {}
  std::optional<std::span<const std::byte>> weightBytes(std::string_view name) override {
    for (const auto& [n, b] : w_)
      if (n == name) return std::span<const std::byte>(b);
    return std::nullopt;
  }
  // Gives the relative path that write() uses for the weight.
  std::string describe(std::string_view name) const override {
    return "weights/" + std::string(name) + ".bin";
  }

 private:
  const std::vector<std::pair<std::string, std::vector<std::byte>>>& w_;
};
}  // namespace

void ModelBuilder::validate(std::string_view modelName) const {
  MemoryWeights weights(weightBytes_);
  // Round trip through the text form so that what is validated is what is written.
  ProgramText text = parseProgramText(programText(), modelName);
  // The compiled program is discarded; only a thrown error matters.
  CompiledProgram::compile(text, modelName, weights, false);
}

void ModelBuilder::write(const std::filesystem::path& url) const {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string& what) {
    throw ModelError(ModelErrorKind::io, "cannot write model " + url.string() + ": " + what);
  };
  // The container is written complete under a hidden name beside its place and
  // then moved in, so a reader never sees half a model.
  const fs::path parent = url.has_parent_path() ? url.parent_path() : fs::path(".");
  const std::string leaf = url.filename().string();
  // Staging in the destination's own parent lets the final step be a rename. "Tiny.mlmodelc" is
  // staged as ".Tiny.mlmodelc.partial".
  const fs::path staging = parent / ("." + leaf + ".partial");
  const fs::path previous = parent / ("." + leaf + ".previous");
  std::error_code ec;
  // Clears what an interrupted write may have left; a failure here is not reported, since the next
  // call overwrites ec.
  fs::remove_all(staging, ec);
  fs::create_directories(staging / "weights", ec);
  if (ec) fail(ec.message());
  auto writeFile = [&](const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot open " + path.filename().string());
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // Flushing forces buffered bytes out before the check; an error raised only in the stream's
    // destructor would go unnoticed.
    out.flush();
    if (!out) fail("cannot write " + path.filename().string());
  };
  try {
    for (const auto& [name, bytes] : weightBytes_) {
      // The name becomes part of a path, so it is checked before the path is built.
      if (!isValidName(name)) fail("invalid weight name '" + name + "'");
      writeFile(staging / "weights" / (name + ".bin"), bytes.data(), bytes.size());
    }
    std::string text = programText();
    writeFile(staging / "model.mil", text.data(), text.size());
  } catch (...) {
    // The error_code overload keeps a cleanup failure from replacing the exception being rethrown.
    fs::remove_all(staging, ec);
    throw;
  }
  fs::remove_all(previous, ec);
  // A directory cannot be renamed onto a non-empty one, so an existing container is moved aside
  // first and deleted only once the new one is in place.
  if (fs::exists(url, ec)) {
    fs::rename(url, previous, ec);
    if (ec) fail(ec.message());
  }
  fs::rename(staging, url, ec);
  if (ec) fail(ec.message());
  fs::remove_all(previous, ec);
}

}  // namespace platform::coreml
