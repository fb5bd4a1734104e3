#pragma once
// The program of a model container: its text form (model.mil) parsed into
// declarations and ops, and the compiled form that runs it. The format is
// described in platform/coreml/FORMAT.md. Shared by the Core ML layer (models
// loaded from directories) and the BNNS layer (models run from blobs).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ModelMemory.h"

namespace platform::coreml {

// The containers a compiled program and its kernels keep weights in: in the model's memory
// region when the program is compiled for one (see CompiledProgram::compile).
template <class T>
using ModelVector = std::vector<T, foundation::ModelAllocator<T>>;

// Element type of a declared tensor (inputs, outputs, states, weights).
// Every tensor computes in 32-bit floats; float16 is converted at the boundary.
enum class ElementType : uint8_t { float16 = 1, float32 = 2 };

std::string_view rawValue(ElementType type);  // "fp16", "fp32"
std::optional<ElementType> elementTypeFromRawValue(std::string_view raw);
inline size_t elementSize(ElementType type) { return type == ElementType::float16 ? 2 : 4; }

using Shape = std::vector<int64_t>;
int64_t elementCount(const Shape& shape);
std::string formatShape(const Shape& shape);  // "[1, 4, 32]"

struct TensorDecl {
  std::string name;
  ElementType type = ElementType::float32;
  Shape shape;
  int64_t count() const { return elementCount(shape); }
};

struct OpAttribute {
  std::string key;
  std::string value;  // as written: integer, float, comma list or (unquoted) text
};

struct OpDecl {
  std::string label;  // unique within the program
  std::string type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<OpAttribute> attributes;
  int line = 0;  // line in model.mil, 0 when built in memory
};

struct ProgramText {
  std::vector<TensorDecl> inputs;
  std::vector<TensorDecl> outputs;
  std::vector<TensorDecl> states;
  std::vector<TensorDecl> weights;
  std::vector<OpDecl> ops;
};

// Parses model.mil. Throws ModelError (invalidModel) naming the model and line.
ProgramText parseProgramText(std::string_view text, std::string_view modelName);
// Writes the text form that parseProgramText reads back.
std::string formatProgramText(const ProgramText& program);
// True for names of tensors, weights and labels: [A-Za-z0-9_.-]+, not starting with '.'.
bool isValidName(std::string_view name);

// Where a program's weight bytes come from (files of a model directory, or a blob).
class WeightSource {
 public:
  virtual ~WeightSource() = default;
  // The raw little-endian bytes stored for the weight, or nothing when absent.
  // Borrowed bytes must outlive the compiled program.
  virtual std::optional<std::span<const std::byte>> weightBytes(std::string_view name) = 0;
  // How to name the weight's storage in messages ("weights/W.bin").
  virtual std::string describe(std::string_view name) const = 0;
  // The compiled program has copied the weight: its bytes may go (a source that read them from
  // a file frees them, so that a model's file bytes are not all held while it compiles).
  virtual void copied(std::string_view name) { (void)name; }
};

// A declared input, output or state of a compiled program and its place in the arena.
struct TensorBinding {
  std::string name;
  ElementType type = ElementType::float32;
  Shape shape;
  int64_t count = 0;
  size_t offset = 0;  // in floats from the arena's start
  // For an input: some op reads it, or an output names it. An input nothing reads
  // is still checked at each prediction, but its values are not copied in.
  bool read = true;
};

struct OpSummary {
  std::string label;
  std::string type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  int64_t multiplyAccumulates = 0;
  std::string device;  // compute-plan hint: "", "cpu", "gpu" or "ane"
  // How the kernel runs, for an op with several ways ("depthwiseThreeTaps", a convolution's
  // strategy); empty for the others.
  std::string strategy;
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Returns false when the op fails (only the test ops fail at run time).
  virtual bool run(float* arena) const noexcept = 0;
};

// A validated program with static shapes, a flat op list and one arena layout.
class CompiledProgram {
 public:
  // Validates everything (names, shapes, attributes, weights and their sizes) and
  // prepares the kernels. With borrowWeights, 4-byte aligned float32 weight bytes
  // are used in place; otherwise weights are copied. With `memory`, the weights the program
  // and its kernels keep are placed in it, in the order the ops run, and the program holds it.
  // Throws ModelError.
  static std::shared_ptr<const CompiledProgram> compile(
      const ProgramText& program, std::string_view modelName, WeightSource& weights,
      bool borrowWeights, std::shared_ptr<foundation::ModelMemory> memory = nullptr);
  ~CompiledProgram();
  CompiledProgram(const CompiledProgram&) = delete;
  CompiledProgram& operator=(const CompiledProgram&) = delete;

  const std::string& modelName() const { return modelName_; }
  // Floats of scratch memory one run needs; the arena must be 64-byte aligned.
  size_t arenaFloats() const { return arenaFloats_; }
  const std::vector<TensorBinding>& inputs() const { return inputs_; }
  const std::vector<TensorBinding>& outputs() const { return outputs_; }
  const std::vector<TensorBinding>& states() const { return states_; }
  const std::vector<OpSummary>& ops() const { return ops_; }
  const ProgramText& text() const { return text_; }

  // Bytes of the weight copies the program itself holds (floats, and the halves of float16
  // weights); copies a kernel packed for itself are its own.
  size_t heldWeightBytes() const;

  // Runs every op in order over the arena. Allocates nothing, takes no lock.
  // Returns null on success, else the message of the op that failed.
  const std::string* run(float* arena) const noexcept;

 private:
  CompiledProgram() = default;
  friend struct ProgramCompiler;
  // First, so that it goes last: everything below may keep blocks in it.
  std::shared_ptr<foundation::ModelMemory> memory_;
  std::string modelName_;
  ProgramText text_;
  size_t arenaFloats_ = 0;
  size_t sharedScratchOffset_ = 0;  // of the scratch region every op shares
  std::vector<TensorBinding> inputs_, outputs_, states_;
  std::vector<OpSummary> ops_;
  std::vector<std::unique_ptr<Kernel>> kernels_;
  // Per op: the first bytes of the weights its kernel placed in the model memory, fetched into
  // the cache while the op before it runs (empty without a memory).
  struct WeightSpan {
    const std::byte* start = nullptr;
    size_t bytes = 0;
  };
  std::vector<WeightSpan> prefetch_;
  std::vector<std::string> failureMessages_;
  std::deque<ModelVector<float>> ownedWeights_;
  std::deque<ModelVector<uint16_t>> ownedHalves_;
};

}  // namespace platform::coreml
