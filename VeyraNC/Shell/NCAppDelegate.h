#pragma once
// The application delegate: registers the shipped fonts before any window is
// built, applies the task-bar setting once launching has finished, and holds
// the quit back while a model is being prepared so that the prepared model is
// saved instead of being prepared again at the next launch. Main actor only.

#include <chrono>
#include <functional>

#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

class NCStatusHUD;

class NCAppDelegate {
 public:
  enum class TerminateReply { now, later };
  static constexpr std::chrono::seconds kPrewarmWaitLimit{60};

  // `controller` answers the running controller, or null when there is none.
  NCAppDelegate(platform::concurrency::RunLoop& mainLoop, NCStatusHUD& statusHUD,
                std::function<NCController*()> controller);
  ~NCAppDelegate();

  // Before the first window: registers the fonts shipped with the application.
  void applicationWillFinishLaunching();
  // After launching: applies the task-bar setting ("nc.hideDockIcon": accessory
  // when true, regular when false).
  void applicationDidFinishLaunching(
      const NCSettings& settings,
      const std::function<void(NCSettings::ActivationPolicy)>& applyPolicy);
  // Quit requested. Answers now when no model is being prepared; otherwise
  // shows the finishing-preparation panel, waits for the preparation to end
  // (at most 60 s) and then calls `reply` on the main loop, and answers later.
  TerminateReply applicationShouldTerminate(std::function<void()> reply);

 private:
  platform::concurrency::RunLoop& loop_;
  NCStatusHUD& hud_;
  std::function<NCController*()> controller_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace veyra::nc
