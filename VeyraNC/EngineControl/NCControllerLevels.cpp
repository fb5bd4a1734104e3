// The controller's status tick: levels, histories, the noise estimate.
// Main actor.
#include "VeyraNC/EngineControl/NCControllerImpl.h"
#include "VeyraNC/EngineControl/NCControllerSupport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/ModelAvailability.h"
#include "VeyraNC/EngineControl/InputDeviceWatcher.h"
#include "VeyraNC/EngineControl/Localized.h"
#include "VeyraNC/EngineControl/NCControllerDependencies.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

using namespace controller_detail;

// ---------------------------------------------------------------- status tick

void NCControllerImpl::pushLevelHistory(std::vector<float>& history, float value) {
  // One value leaves for each that comes, so the length set by resetDisplay stays: {-60, -50, -40}
  // with -30 pushed becomes {-50, -40, -30}. An empty history grows to one value and stays at
  // that.
  if (!history.empty()) history.erase(history.begin());
  history.push_back(value);
}

// Status and levels are refreshed first, because the estimate and the histories below read them.
// Each tick thus works on a single snapshot per leg.
void NCControllerImpl::statusTick() {
  status_ = outgoingPipeline_ ? std::optional<veyra::pipeline::PipelineStatusSnapshot>(
                                    outgoingPipeline_->statusSnapshot())
                              : std::nullopt;
  notify(Field::status);
  assign(micLevels_, micMeter_->snapshot(), Field::micLevels);
  // Without a speakers leg the meter would go on showing its last values, so idle levels stand in.
  assign(incomingLevels_, incomingPipeline_ ? incomingMeter_->snapshot() : LegLevels::idle(),
         Field::incomingLevels);
  updateNoiseEstimate();
  pushLevelHistory(micRawHistory_, micLevels_.rawDb);
  notify(Field::micRawHistory);
  pushLevelHistory(micCleanHistory_, micLevels_.cleanedDb);
  notify(Field::micCleanHistory);
  pushLevelHistory(incomingRawHistory_, incomingLevels_.rawDb);
  notify(Field::incomingRawHistory);
  pushLevelHistory(incomingCleanHistory_, incomingLevels_.cleanedDb);
  notify(Field::incomingCleanHistory);
  if (noticeSetAt_ && secondsBetween(*noticeSetAt_, now()) > kNoticeAutoClearSeconds)
    setNotice(std::nullopt);
}

void NCControllerImpl::updateNoiseEstimate() {
  if (!runState_.isRunning() || !status_) return;
  const float r = micLevels_.rawDb;
  // Written as a negation so that NaN is turned away too; one NaN would stay in the running
  // averages for good.
  if (!(r > -95.0f)) return;
  using G = veyra::pipeline::PipelineVADGateState;
  const G gate = status_->vadState;
  // The gate decides which average a level feeds: closed means background, open means speech, and
  // other states feed neither. The first level is taken whole. After that a floor of -60 with a
  // level of -50 moves to 0.01 * -50 + 0.99 * -60 = -59.9.
  if (gate == G::closed) {
    assign(noiseFloorDb_,
           std::optional<float>(noiseFloorDb_ ? 0.01f * r + 0.99f * *noiseFloorDb_ : r),
           Field::noiseFloorDb);
  } else if (gate == G::open) {
    // Follows three times as fast as the floor: -30 with a level of -20 becomes -29.7.
    assign(speechLevelDb_,
           std::optional<float>(speechLevelDb_ ? 0.03f * r + 0.97f * *speechLevelDb_ : r),
           Field::speechLevelDb);
  }
  if (noiseFloorDb_ && speechLevelDb_) {
    // Both are in decibels, so the ratio is a difference: speech at -44 over a floor of -40 gives
    // -4, which is under the -3 limit for the hint below.
    const float snr = *speechLevelDb_ - *noiseFloorDb_;
    assign(estimatedSNR_, std::optional<float>(snr), Field::estimatedSNR);
    assign(environment_, deps_.probeEnvironment(snr), Field::environment);
    // The hint gives way to a notice already shown, and is withheld when the machine is short of
    // power or hot.
    if (mode_ == NCMode::auto_ && !environment_.onBattery && !environment_.lowPowerMode &&
        !environment_.thermallyStressed && snr < -3.0f && !notice_) {
      setNotice(localized("It is very noisy around you — “Quietest” would suppress more."));
    }
  }
}

}  // namespace veyra::nc
