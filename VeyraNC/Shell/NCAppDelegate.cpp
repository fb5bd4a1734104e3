// The application delegate: fonts, task-bar setting, the quit that waits for a prewarm (main
// actor).
#include "VeyraNC/Shell/NCAppDelegate.h"

#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/UI/Fonts.h"
#include "platform/concurrency/Task.h"

namespace veyra::nc {

namespace cc = platform::concurrency;

// Control starts with the two launch hooks and ends with the quit request, which looks the
// controller up afresh. A quit that has to wait is handed to a coroutine on the main loop, and
// that coroutine calls the reply once the prewarm wait returns.
NCAppDelegate::NCAppDelegate(cc::RunLoop& mainLoop, NCStatusHUD& statusHUD,
                             std::function<NCController*()> controller)
    : loop_(mainLoop), hud_(statusHUD), controller_(std::move(controller)) {}

NCAppDelegate::~NCAppDelegate() = default;

void NCAppDelegate::applicationWillFinishLaunching() { registerBundledFonts(); }

void NCAppDelegate::applicationDidFinishLaunching(
    const NCSettings& settings,
    const std::function<void(NCSettings::ActivationPolicy)>& applyPolicy) {
  if (!applyPolicy) return;
  applyPolicy(settings.hideDockIcon() ? NCSettings::ActivationPolicy::accessory
                                      : NCSettings::ActivationPolicy::regular);
}

namespace {
// The weak pointer watches the delegate's alive_ token: if the delegate is destroyed during the
// wait, the reply is dropped. The controller is a raw pointer, so it must outlive the wait.
cc::Task<void> waitThenReply(NCController* controller, std::weak_ptr<int> alive,
                             std::function<void()> reply) {
  {
    auto wait = controller->waitForPrewarm(NCAppDelegate::kPrewarmWaitLimit);
    co_await std::move(wait);
  }
  if (!alive.expired() && reply) reply();
}
}  // namespace

NCAppDelegate::TerminateReply NCAppDelegate::applicationShouldTerminate(
    std::function<void()> reply) {
  NCController* controller = controller_ ? controller_() : nullptr;
  if (controller) controller->quitRequested();
  // On the answer now the reply is never called, so the caller has to end the application itself.
  if (!controller || !controller->prewarmingEngineID()) return TerminateReply::now;
  hud_.show(NCStatusHUDPhase::finishingPreparation(), std::nullopt);
  cc::spawn(loop_, waitThenReply(controller, alive_, std::move(reply)));
  return TerminateReply::later;
}

}  // namespace veyra::nc
