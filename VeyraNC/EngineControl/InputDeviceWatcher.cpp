// Listeners on the selected microphone (alive, nominal rate, input streams); main actor.
#include "VeyraNC/EngineControl/InputDeviceWatcher.h"

#include <array>

#include "platform/foundation/Log.h"

namespace veyra::nc {

namespace ca = platform::coreaudio;

namespace {
// Registers property listeners for one device and turns their callbacks into events for a single
// handler. A callback does no work itself but posts a job, which first checks that its watch is
// still the current one. The generation counter makes that check possible: starting or stopping a
// watch moves it on, so jobs still queued from before fall silent.
const platform::foundation::Logger& pipelineLog() {
  static const platform::foundation::Logger log("app.zelk.veyra.nc", "pipeline");
  return log;
}
}  // namespace

InputDeviceWatcher::InputDeviceWatcher(std::shared_ptr<ca::Executor> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

void InputDeviceWatcher::watch(std::uint32_t device, Handler handler) {
  stop();
  deviceID_ = device;
  const std::uint64_t generation = ++*watchGeneration_;
  // Held weakly so that a job outliving the watcher finds no counter and returns, without touching
  // the watcher itself.
  const std::weak_ptr<std::uint64_t> current = watchGeneration_;
  // One handler object serves all three listeners, and each queued job keeps it alive until it has
  // run.
  auto shared = std::make_shared<Handler>(std::move(handler));
  const std::array<ca::AudioObjectPropertyAddress, 3> addresses = {
      ca::globalAddress(ca::kAudioDevicePropertyDeviceIsAlive),
      ca::globalAddress(ca::kAudioDevicePropertyNominalSampleRate),
      ca::globalAddress(ca::kAudioDevicePropertyStreamConfiguration,
                        ca::kAudioObjectPropertyScopeInput)};
  for (const auto& address : addresses) {
    const auto selector = address.mSelector;
    auto queue = mainQueue_;
    auto listener =
        ca::makePropertyListener([device, selector, generation, current, shared, queue](
                                     std::uint32_t, const ca::AudioObjectPropertyAddress*) {
          // The listener only hands the event to a job on the main actor.
          queue->post([device, selector, generation, current, shared] {
            const auto live = current.lock();
            if (!live || *live != generation) return;
            if (selector == ca::kAudioDevicePropertyDeviceIsAlive) {
              const auto alive = ca::readUInt32Property(
                  device, ca::globalAddress(ca::kAudioDevicePropertyDeviceIsAlive));
              // The notification says only that the property changed, so the value is read again;
              // a failed read counts as a dead device.
              if (!alive || *alive != 1) (*shared)(Event::died());
            } else if (selector == ca::kAudioDevicePropertyNominalSampleRate) {
              (*shared)(Event::formatChanged("sampleRate"));
            } else {
              (*shared)(Event::formatChanged("streams"));
            }
          });
        });
    const auto status =
        ca::AudioObjectAddPropertyListenerBlock(device, &address, mainQueue_, listener);
    if (status == 0) {
      // Only successful registrations are kept, together with their listener, because removal has
      // to present the same address and block.
      installed_.push_back({address, std::move(listener)});
    } else {
      pipelineLog().errorf(
          "failed to install input-device listener (selector %u, status %d) — degrading to "
          "engine-only recovery",
          static_cast<unsigned>(selector), static_cast<int>(status));
    }
  }
}

void InputDeviceWatcher::stop() {
  if (!deviceID_) return;
  for (const auto& entry : installed_) {
    (void)ca::AudioObjectRemovePropertyListenerBlock(*deviceID_, &entry.address, mainQueue_,
                                                     entry.listener);
  }
  installed_.clear();
  deviceID_.reset();
  // Jobs posted before the removal may still be waiting in the queue, and this makes their
  // generation stale.
  ++*watchGeneration_;
}

}  // namespace veyra::nc
