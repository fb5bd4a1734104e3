#pragma once
// Internal: the op table and the context an op definition works in while a
// program is compiled.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreml/Program.h"

namespace platform::coreml::detail {

// A tensor operand: a weight (fixed pointer) or an arena slot (offset).
struct Operand {
  const float* weight = nullptr;
  const uint16_t* half = nullptr;  // the stored halves of a float16 weight
  size_t offset = 0;
  const float* get(const float* arena) const { return weight ? weight : arena + offset; }
};

// Scratch shared by every op of a program: ops run one after another and none
// keeps anything there between runs, so one region sized for the largest request
// serves them all. Its place in the arena is fixed once the whole program is
// compiled, hence the indirection.
struct SharedScratch {
  const size_t* base = nullptr;
  float* get(float* arena) const { return base ? arena + *base : nullptr; }
};

// A concatenation along the channels left unmade because only convolutions
// read it: its parts in order, each `floats` long. Its own slot stays free for a
// reader that needs the whole value in one piece.
struct ConcatParts {
  std::vector<Operand> parts;
  std::vector<int64_t> floats;
};

struct TensorInfo {
  Shape shape;
  Operand operand;
  bool isWeight = false;
  std::shared_ptr<const ConcatParts> unmade;  // set for a concatenation left unmade
};

class OpContext {
 public:
  virtual ~OpContext() = default;
  virtual const OpDecl& decl() const = 0;
  virtual size_t inputCount() const = 0;
  virtual const TensorInfo& input(size_t index) const = 0;
  virtual std::string inputName(size_t index) const = 0;
  virtual size_t outputCount() const = 0;

  // Attributes. A missing attribute without a default, an unparsable value or an
  // attribute no getter asked for is an error.
  virtual int64_t intAttr(const std::string& key,
                          std::optional<int64_t> fallback = std::nullopt) = 0;
  virtual std::vector<int64_t> intsAttr(
      const std::string& key, std::optional<std::vector<int64_t>> fallback = std::nullopt) = 0;
  virtual double floatAttr(const std::string& key,
                           std::optional<double> fallback = std::nullopt) = 0;
  virtual std::string textAttr(const std::string& key,
                               std::optional<std::string> fallback = std::nullopt) = 0;

  [[noreturn]] virtual void fail(const std::string& what) const = 0;

  // Declares output i with its shape and gives its arena offset.
  virtual size_t defineOutput(size_t index, const Shape& shape) = 0;
  // Output i is a view of input j with another shape (same element count).
  virtual void aliasOutput(size_t index, size_t inputIndex, const Shape& shape) = 0;
  // Output i writes into a declared state (write_state); gives the state's offset.
  virtual size_t stateOutput(size_t index, const Shape& shape) = 0;
  // True when output i is read only as the input (operand 0) of convolutions,
  // and is no model output.
  virtual bool readOnlyByConvolutions(size_t index) const = 0;
  // True when this op's one output is read by a single relu op alone (and is no model
  // output): the op then applies max(·, 0) to every output itself, and the relu op only
  // passes it on. Asked only by ops that can (the convolutions).
  virtual bool fusedRelu() const = 0;
  // Output i (defined) is left unmade: readers find its parts instead, which
  // stay alive as long as it is read.
  virtual void leaveUnmade(size_t index, ConcatParts parts) = 0;
  // Input i is a weight the kernel reads only through a copy of its own (packed at compile
  // time): the program's float copy of it and its stored halves may go once no other op reads
  // them. Ignored for an input that is no weight.
  virtual void readsOwnCopyOf(size_t inputIndex) = 0;
  // A copy of weights packed for a kernel, made once per program: every op asking with the same
  // key (naming the weights and the packing) shares the one `make` gave the first.
  virtual std::shared_ptr<const void> packed(
      const std::string& key, const std::function<std::shared_ptr<const void>()>& make) = 0;
  // Scratch floats for this op's kernel; gives the arena offset.
  virtual size_t scratch(int64_t floats) = 0;
  // Scratch this op's kernel uses only while it runs (see SharedScratch).
  virtual SharedScratch sharedScratch(int64_t floats) = 0;
  virtual void setKernel(std::unique_ptr<Kernel> kernel, int64_t multiplyAccumulates) = 0;
  // How the kernel runs, for an op with several ways (a convolution's strategy): the compute
  // plan names it.
  virtual void setStrategy(std::string_view name) = 0;
  // Text the op reports when it fails at run time.
  virtual void setFailureMessage(const std::string& message) = 0;
  virtual const std::string* failureMessage() const = 0;

  // Helpers.
  void expectInputs(size_t min, size_t max) const;
  void expectOutputs(size_t n) const;
  void expectShape(size_t inputIndex, const Shape& expected, const char* role) const;
  int64_t normAxis(int64_t axis, size_t rank) const;
};

using OpFunction = void (*)(OpContext&);
// The relu op whose input's maker took the ReLU over (see OpContext::fusedRelu).
void fusedReluOp(OpContext& c);
// The op kind of that name: the runtime's own, else one registered with registerOp; null for
// none.
OpFunction findOp(const std::string& type);
// The runtime's own op kinds.
std::vector<std::string> allOpTypes();
// Adds an op kind for the rest of the process, which programs compiled afterwards find by
// `type`: a test program's own ops (the fault-injection ops of the runtime's tests, which the
// runtime does not ship). Refused (false, nothing added) for an empty name, a null function, an
// op kind of the runtime's own, or a name registered before with another function; registering
// the same function again is harmless (true).
bool registerOp(const std::string& type, OpFunction op);

}  // namespace platform::coreml::detail
