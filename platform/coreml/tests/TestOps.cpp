// The fault-injection ops of the runtime's tests (see TestOps.h).
#include "TestOps.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/coreml/detail/Ops.h"

namespace platform::coreml::testops {
namespace {

using detail::OpContext;
using detail::Operand;

// A kernel that copies its input to its output once its test behaviour lets it.
struct CopyingKernel : Kernel {
  // Resolved through get(arena) at each run, while y is a plain offset in floats from the start of
  // the arena.
  Operand x;
  size_t y = 0;
  int64_t n = 0;
  void copy(float* arena) const noexcept {
    // memmove keeps the copy correct even if the input and output ranges overlap; n counts
    // elements, so it is scaled to bytes.
    std::memmove(arena + y, x.get(arena), size_t(n) * sizeof(float));
  }
};

// The op's one input and one output, of the same shape, for `k` to copy.
void copyInputToOutput(OpContext& c, CopyingKernel& k) {
  // The counts are checked before input 0 is read and output 0 is defined with its shape, so one
  // element count serves both sides of the copy.
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  k.x = c.input(0).operand;
  k.n = elementCount(c.input(0).shape);
  k.y = c.defineOutput(0, c.input(0).shape);
}

struct TestFailKernel final : CopyingKernel {
  bool always = true;
  bool run(float* arena) const noexcept override {
    // In the "positive" case only the first element decides: 0.5 fails, while 0 or -1 copies. A
    // failing run returns before the copy and leaves the output unwritten.
    if (always || x.get(arena)[0] > 0.0f) return false;
    copy(arena);
    return true;
  }
};

void testFailOp(OpContext& c) {
  auto k = std::make_unique<TestFailKernel>();
  copyInputToOutput(c, *k);
  std::string when = c.textAttr("when", "always");
  if (when != "always" && when != "positive") c.fail("when must be always or positive");
  k->always = when == "always";
  // Chosen while the op is compiled, because run is noexcept and can report nothing but false.
  c.setFailureMessage(k->always ? "test failure" : "test failure (input is positive)");
  c.setKernel(std::move(k), 0);
}

struct TestSleepKernel final : CopyingKernel {
  int64_t us = 0;
  bool fromInput = false;
  bool run(float* arena) const noexcept override {
    // With from_input set, the us attribute is ignored and the first input element gives the
    // microseconds at each prediction. Zero, negative and NaN waits go straight to the copy.
    double wait = fromInput ? double(x.get(arena)[0]) : double(us);
    if (wait > 0) {
      // The deadline is fixed once on the steady clock, so an early wake-up sleeps again only for
      // what remains. Fractions are dropped: an input of 250.7 waits 250 µs.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(wait));
      while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
    }
    copy(arena);
    return true;
  }
};

void testSleepOp(OpContext& c) {
  auto k = std::make_unique<TestSleepKernel>();
  copyInputToOutput(c, *k);
  k->us = c.intAttr("us", 0);
  k->fromInput = c.intAttr("from_input", 0) != 0;
  c.setKernel(std::move(k), 0);
}

}  // namespace

void registerTestOps() {
  const std::pair<const char*, detail::OpFunction> ops[] = {{"test_fail", testFailOp},
                                                            {"test_sleep", testSleepOp}};
  for (const auto& [type, op] : ops)
    if (!detail::registerOp(type, op))
      throw std::logic_error(std::string("the model runtime refused the test op ") + type);
}

}  // namespace platform::coreml::testops
