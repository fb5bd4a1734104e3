#pragma once
// Shared pieces of the shell's tests: the Qt-warning check, the event-loop
// turn of the system services' tests and a fake controller.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "VeyraNC/Shell/ShellController.h"
#include "VeyraNC/System/tests/SystemTestSupport.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"

namespace veyra::nc::test {

// Every shell test fails when Qt warned during it.
using ShellTest = UiTest;

// A controller that records the actions it is asked for. Its prewarm wait
// polls every 0.2 s on the given loop, as the real controller's does.
class FakeShellController final : public NCShellController {
 public:
  explicit FakeShellController(platform::concurrency::RunLoop& loop) : loop_(loop) {}

  RunState runState() const override { return state_; }
  void start() override {
    ++starts;
    set(RunState::running);
  }
  void stop() override {
    ++stops;
    set(RunState::stopped);
  }
  void cancelStart() override {
    ++cancels;
    set(RunState::stopped);
  }
  void toggle() override {
    ++toggles;
    toggleCancellation(*this);
  }
  std::optional<std::string> prewarmingEngineID() const override { return prewarming; }
  platform::concurrency::Task<void> waitForPrewarm(platform::concurrency::Duration limit) override {
    const auto deadline = loop_.now() + limit;
    while (prewarming && loop_.now() < deadline)
      co_await platform::concurrency::sleepFor(loop_, std::chrono::milliseconds(200));
  }

  void set(RunState state) {
    state_ = state;
    changed_.emit();
  }

  int starts = 0, stops = 0, cancels = 0, toggles = 0;
  std::optional<std::string> prewarming;

 private:
  platform::concurrency::RunLoop& loop_;
  RunState state_ = RunState::stopped;
};

}  // namespace veyra::nc::test
