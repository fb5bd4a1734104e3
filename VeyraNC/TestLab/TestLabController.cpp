// The Test Lab's model: takes, mixing, waveforms, clips and playback. Main actor.

#include "VeyraNC/TestLab/TestLabController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraNC/EngineControl/Localized.h"
#include "VeyraNC/TestLab/ClipDecoder.h"
#include "VeyraNC/TestLab/DevicePlayer.h"
#include "VeyraNC/TestLab/VoiceRecorder.h"
#include "platform/foundation/Bundle.h"

namespace veyra::nc {

using platform::concurrency::Duration;

namespace {

// Must stay equal to kTickSeconds: playTick adds kTickSeconds to the played time at each firing of
// this period.
constexpr Duration kTick = std::chrono::milliseconds(100);

// Sums in double, so a long take does not lose small squares to float rounding. Empty input gives
// 0 instead of dividing by zero.
double rmsOf(std::span<const float> s) {
  if (s.empty()) return 0.0;
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

// "%g" drops trailing zeros: 48000 gives "48" and 44100 gives "44.1".
std::string kilohertz(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", rate / 1000.0);
  return text;
}

}  // namespace

// ---- names and titles ---------------------------------------------------------------

std::string_view rawValue(TestLabController::DemoVoice voice) {
  return voice == TestLabController::DemoVoice::male ? "male" : "female";
}

// These strings double as clip file names: mixedWithNoise passes them to loadClip, so changing one
// means renaming its resource too. "none" is not looked up there, because mixing returns earlier.
std::string_view rawValue(TestLabController::NoiseKind kind) {
  using K = TestLabController::NoiseKind;
  switch (kind) {
    case K::none: return "none";
    case K::keyboard: return "keyboard";
    case K::baby: return "baby";
    case K::dog: return "dog";
    case K::cat: return "cat";
    case K::office: return "office";
    case K::cafe: return "cafe";
    case K::airport: return "airport";
    case K::train: return "train";
    case K::metro: return "metro";
  }
  return "none";
}

std::string_view rawValue(TestLabController::NoiseLevel level) {
  using L = TestLabController::NoiseLevel;
  switch (level) {
    case L::light: return "light";
    case L::medium: return "medium";
    case L::heavy: return "heavy";
  }
  return "medium";
}

// The inverse of rawValue, by exact match. "none" yields NoiseKind::none; only an unknown string
// yields nullopt.
std::optional<TestLabController::NoiseKind> noiseKindFromRawValue(std::string_view raw) {
  for (auto k : TestLabController::kNoiseKindAllCases)
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

std::string title(TestLabController::DemoVoice voice) {
  return localized(voice == TestLabController::DemoVoice::male ? "Male" : "Female");
}

std::string title(TestLabController::NoiseKind kind) {
  using K = TestLabController::NoiseKind;
  switch (kind) {
    case K::none: return localized("None");
    case K::keyboard: return localized("Keyboard typing");
    case K::baby: return localized("Crying baby");
    case K::dog: return localized("Barking dog");
    case K::cat: return localized("Meowing cat");
    case K::office: return localized("Office");
    case K::cafe: return localized("Cafeteria");
    case K::airport: return localized("Airport / transit");
    case K::train: return localized("Passing train");
    case K::metro: return localized("Metro ride");
  }
  return {};
}

// Decibels of voice over noise, so a smaller number means louder noise; at 0 both have the same
// RMS.
int snr(TestLabController::NoiseLevel level) {
  using L = TestLabController::NoiseLevel;
  switch (level) {
    case L::light: return 15;
    case L::medium: return 5;
    case L::heavy: return 0;
  }
  return 5;
}

std::optional<std::string> TestLabController::VoiceSource::title() const {
  switch (kind) {
    case Kind::none: return std::nullopt;
    case Kind::microphone: return localized("My recording");
    // The nc:: qualifier is needed: inside this member, plain title would find VoiceSource::title
    // and hide the free functions.
    case Kind::demo: return localized("Demo — ") + nc::title(voice);
  }
  return std::nullopt;
}

// ---- life --------------------------------------------------------------------------

std::shared_ptr<TestLabController> TestLabController::create(
    platform::concurrency::RunLoop& mainLoop, std::optional<std::filesystem::path> resources) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because the timers take weak_from_this.
  return std::shared_ptr<TestLabController>(new TestLabController(mainLoop, std::move(resources)));
}

TestLabController::TestLabController(platform::concurrency::RunLoop& mainLoop,
                                     std::optional<std::filesystem::path> resources)
    : mainLoop_(mainLoop), resources_(std::move(resources)) {
  // Looks for the bundle only when the caller gave no folder. If that fails too, resources_ stays
  // empty and clipFile finds nothing for any name.
  if (!resources_)
    if (auto bundle = platform::foundation::Bundle::named("VeyraNC.bundle"))
      resources_ = bundle->bundlePath();
}

TestLabController::~TestLabController() {
  // Nothing may keep playing into the device or capturing once the lab is
  // gone, and no timer may keep firing for it.
  recordTimer_.cancel();
  playTimer_.cancel();
  recorder_.reset();
  devicePlayer_.reset();
}

// T is deduced from both arguments, so the value must have exactly the field's type, hence 0.0 and
// not 0 for a double. Each changed field emits separately, which means an operation touching
// several fields also emits between its steps.
template <class T>
void TestLabController::assign(T& field, T value) {
  if (field == value) return;
  field = std::move(value);
  notify();
}

void TestLabController::setProblem(std::optional<std::string> text) {
  assign(problem_, std::move(text));
}

void TestLabController::setPhase(Phase phase) { assign(phase_, phase); }

// Allowed in any phase. During playback only the waveforms change: the player was handed its
// finished mix in play() and keeps the noise it started with.
void TestLabController::setNoise(NoiseKind kind) {
  noise_ = kind;
  recomputePeaks();
  notify();
}

void TestLabController::setNoiseLevel(NoiseLevel level) {
  noiseLevel_ = level;
  recomputePeaks();
  notify();
}

// Mixes the whole take again just to draw it, which may load the noise clip and set problem_ when
// that clip is missing. Call it after recorded_ and recordedSampleRate_ are both up to date, since
// the clip is loaded at that rate.
void TestLabController::recomputePeaks() {
  assign(sourcePeaks_, peaks(recorded_));
  assign(mixPeaks_, peaks(mixedWithNoise(recorded_)));
}

// ---- takes ------------------------------------------------------------------------

void TestLabController::useDemoVoice(DemoVoice voice) {
  if (phase_ == Phase::recording) return;
  if (phase_ == Phase::playing) stopPlayback();
  setProblem(std::nullopt);
  // Loaded before any take field is touched, so a missing clip leaves the previous take in place.
  auto clip = loadClip("voice_" + std::string(rawValue(voice)), kDemoVoiceRate);
  if (!clip) {
    setProblem(localized("Demo voice “") + title(voice) +
               localized("” missing from the app bundle"));
    return;
  }
  assign(recorded_, std::move(*clip));
  assign(recordedSampleRate_, kDemoVoiceRate);
  // Counts recorded_, because clip has been moved from by now.
  assign(recordedSeconds_, static_cast<double>(recorded_.size()) / kDemoVoiceRate);
  assign(source_, VoiceSource::demo(voice));
  recomputePeaks();
  setPhase(Phase::readyToPlay);
}

void TestLabController::startRecording(std::optional<std::uint32_t> device) {
  if (phase_ == Phase::recording) return;
  if (phase_ == Phase::playing) stopPlayback();
  setProblem(std::nullopt);

  VoiceRecorder::Failure failure;
  // Asks for 30.1 s, one tick more than the cap, because recordTick checks the cap only once per
  // tick.
  auto recorder = VoiceRecorder::start(device, kRecordingCapSeconds + kTickSeconds, failure);
  if (!recorder) {
    // The previous take stays: it is replaced only once capture has started.
    if (failure.kind == VoiceRecorder::Failure::Kind::cannotOpenDevice)
      setProblem(localized("Cannot open the selected microphone (status ") +
                 std::to_string(failure.status) + ")");
    else
      setProblem(localized("Recording failed to start: ") + failure.description);
    return;
  }
  recorder_ = std::move(recorder);
  assign(recorded_, std::vector<float>{});
  assign(source_, VoiceSource::none());
  // The take keeps the microphone's own rate. Noise clips are loaded to match it, and play()
  // converts the finished mix if the device differs.
  assign(recordedSampleRate_, recorder_->sampleRate());
  setPhase(Phase::recording);
  assign(recordedSeconds_, 0.0);
  // A weak pointer keeps the timer from extending the controller's life; the lock holds it alive
  // for the length of one tick.
  std::weak_ptr<TestLabController> weak = weak_from_this();
  recordTimer_ = mainLoop_.scheduleRepeating(kTick, [weak] {
    if (auto self = weak.lock()) self->recordTick();
  });
}

void TestLabController::recordTick() {
  if (!recorder_) return;
  // Time comes from the captured sample count, not from counting ticks, so late ticks cause no
  // drift: 24000 samples at 48000 Hz read 0.5 s.
  assign(recordedSeconds_, static_cast<double>(recorder_->capturedCount()) / recordedSampleRate_);
  if (recordedSeconds_ >= kRecordingCapSeconds) stopRecording();
}

void TestLabController::stopRecording() {
  recordTimer_.cancel();
  recordTimer_ = {};
  if (!recorder_) return;
  // The samples must be taken out before the recorder is destroyed on the next line.
  auto take = recorder_->finish();
  recorder_.reset();
  assign(recorded_, std::move(take));
  assign(recordedSeconds_, static_cast<double>(recorded_.size()) / recordedSampleRate_);
  // An empty take goes back to idle with no source, so readyToPlay is reached here only with
  // samples to play.
  setPhase(recorded_.empty() ? Phase::idle : Phase::readyToPlay);
  assign(source_, recorded_.empty() ? VoiceSource::none() : VoiceSource::microphone());
  recomputePeaks();
  if (recorded_.empty()) setProblem(localized("Nothing was recorded — check the microphone"));
}

// ---- mixing -----------------------------------------------------------------------

std::vector<float> TestLabController::mixedWithNoise(std::span<const float> voice) {
  std::vector<float> out(voice.begin(), voice.end());
  if (noise_ == NoiseKind::none || voice.empty()) return out;
  const double voiceRMS = rmsOf(voice);
  // Written as a negated comparison so that a NaN level also returns the plain voice; the second
  // test catches infinity. Neither could give a usable gain.
  if (!(voiceRMS > 1e-6) || !std::isfinite(voiceRMS)) return out;
  // Loading at the take's rate lets voice and noise be added sample by sample.
  auto clip = loadClip(rawValue(noise_), recordedSampleRate_);
  if (!clip) {
    setProblem(localized("Noise sample “") + title(noise_) +
               localized("” missing from the app bundle"));
    return out;
  }
  // Repeats the clip to the voice's length: 3 clip samples under 7 voice samples are copied as 3,
  // 3 and 1. The loop ends only because loadClip refuses empty clips.
  std::vector<float> noise(voice.size());
  for (std::size_t at = 0; at < noise.size();) {
    const std::size_t n = std::min(clip->size(), noise.size() - at);
    std::copy_n(clip->begin(), n, noise.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  }
  // Measured over the stretch actually mixed, not the whole clip, so the ratio also holds for a
  // voice shorter than the clip.
  const double noiseRMS = rmsOf(noise);
  if (!(noiseRMS > 1e-9)) return out;
  // With a voice RMS of 0.1 at medium (5 dB), the noise target is 0.1 / 1.778 = 0.0562; a noise
  // RMS of 0.05 then needs a gain of about 1.125.
  const double gain = voiceRMS / std::pow(10.0, snr(noiseLevel_) / 20.0) / noiseRMS;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::clamp(static_cast<float>(out[i] + gain * noise[i]), -1.0f, 1.0f);
  return out;
}

std::vector<float> TestLabController::peaks(std::span<const float> samples) {
  std::vector<float> bins;
  bins.reserve(kPeakBins);
  const std::size_t count = samples.size();
  if (count > 0) {
    // 48000 samples give bins of 1200. Below 40 samples each bin holds one sample, and the loop
    // breaks when they run out.
    const std::size_t bin = count >= kPeakBins ? count / kPeakBins : 1;
    for (std::size_t i = 0; i < kPeakBins; ++i) {
      const std::size_t begin = i * bin;
      if (begin >= count) break;
      const std::size_t end = std::min(begin + bin, count);
      float peak = 0;
      for (std::size_t k = begin; k < end; ++k) {
        const float a = std::abs(samples[k]);
        if (a > peak) peak = a;  // NaN never wins
      }
      bins.push_back(std::min(peak * 1.6f, 1.0f));
    }
  }
  // Pads with zeros, so callers get exactly kPeakBins values even for empty input.
  bins.resize(kPeakBins, 0.0f);
  return bins;
}

// ---- clips ------------------------------------------------------------------------

std::optional<std::filesystem::path> TestLabController::clipFile(std::string_view name) const {
  if (!resources_) return std::nullopt;
  const std::string file = std::string(name) + ".m4a";
  std::error_code ec;
  // A file in Noises wins over one of the same name in the root. The error_code overload makes an
  // unreadable path count as absent instead of throwing.
  for (const auto& candidate : {*resources_ / "Noises" / file, *resources_ / file})
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

std::optional<std::vector<float>> TestLabController::loadClip(std::string_view name, double rate) {
  // Also protects the integer cast below, which is undefined for NaN and infinity.
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  const std::string key = std::string(name) + "@" + std::to_string(static_cast<long long>(rate));
  // Only successful loads are stored, so a clip that was missing is searched for again on the next
  // call.
  if (auto hit = noiseCache_.find(key); hit != noiseCache_.end()) return hit->second;
  // Resource names are ours (fixed enumerations); anything else stays out of the path.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name[0] == '.')
    return std::nullopt;
  const auto file = clipFile(name);
  if (!file) return std::nullopt;
  const auto decoded = testlab::decodeAudioFile(*file);
  if (!decoded) return std::nullopt;
  std::vector<float> samples;
  if (decoded->sampleRate == rate && decoded->channels == 1) {
    samples = decoded->samples;
  } else {
    auto converted = resample(testlab::downmixToMono(*decoded), decoded->sampleRate, rate);
    if (!converted) return std::nullopt;
    samples = std::move(*converted);
  }
  // A clip without samples cannot be looped under a voice: treated as missing.
  if (samples.empty()) return std::nullopt;
  noiseCache_[key] = samples;
  return samples;
}

std::optional<std::vector<float>> TestLabController::resample(const std::vector<float>& samples,
                                                              double sourceRate,
                                                              double targetRate) {
  return testlab::resampleMono(samples, sourceRate, targetRate);
}

// ---- playback ---------------------------------------------------------------------

void TestLabController::play() {
  // Recording is refused here as well, since startRecording empties recorded_.
  if (recorded_.empty() || phase_ == Phase::playing) return;
  setProblem(std::nullopt);
  const auto device = veyra::pipeline::DeviceDiscovery::findDevice("Veyra Audio", false);
  if (!device) {
    setProblem(localized("Veyra Audio device not found — is the driver installed?"));
    return;
  }
  // Comes after problem_ was cleared, so a missing noise clip still shows its message while the
  // voice plays without noise.
  auto mix = mixedWithNoise(recorded_);
  // The device plays at its own nominal rate; the mix follows it.
  const double deviceRate = veyra::pipeline::DeviceDiscovery::nominalSampleRate(*device);
  if (recordedSampleRate_ != deviceRate) {
    auto converted = resample(mix, recordedSampleRate_, deviceRate);
    if (!converted) {
      setProblem(localized("Could not resample the recording to ") + kilohertz(deviceRate) +
                 localized(" kHz"));
      return;
    }
    mix = std::move(*converted);
  }
  // Must be read before mix is moved into the player.
  assign(totalSeconds_, static_cast<double>(mix.size()) / deviceRate);
  assign(playedSeconds_, 0.0);
  auto player = std::make_unique<DevicePlayer>(*device, std::move(mix));
  // The player stays local until start() succeeds; on an exception it is destroyed and the phase
  // is left as it was.
  try {
    player->start();
  } catch (const std::exception& e) {
    setProblem(localized("Cannot play into Veyra Audio: ") + e.what());
    return;
  }
  devicePlayer_ = std::move(player);
  setPhase(Phase::playing);
  std::weak_ptr<TestLabController> weak = weak_from_this();
  playTimer_ = mainLoop_.scheduleRepeating(kTick, [weak] {
    if (auto self = weak.lock()) self->playTick();
  });
}

void TestLabController::playTick() {
  if (phase_ != Phase::playing) return;
  // The IO procedure only raises a flag at the end of the mix; the main
  // actor notices it here.
  if (devicePlayer_ && devicePlayer_->finished()) {
    stopPlayback();
    return;
  }
  // Progress is estimated by adding ticks, not read from the device, so it is capped: with a total
  // of 2.05 s, the step after 2.0 shows 2.05.
  assign(playedSeconds_, std::min(playedSeconds_ + kTickSeconds, totalSeconds_));
}

void TestLabController::stopPlayback() {
  playTimer_.cancel();
  playTimer_ = {};
  assign(playedSeconds_, 0.0);
  devicePlayer_.reset();  // stops the device for its procedure and destroys it
  // Only a playing phase is changed, so a call while idle or recording leaves the phase alone.
  if (phase_ == Phase::playing) setPhase(recorded_.empty() ? Phase::idle : Phase::readyToPlay);
}

}  // namespace veyra::nc
