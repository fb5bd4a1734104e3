#pragma once

// The Test Lab's model: a voice take (recorded from the microphone or a demo
// voice), a recorded everyday noise mixed under it at a chosen signal-to-noise
// ratio, the waveforms of both, and playback of the noisy mix into the virtual
// device "Veyra Audio", whose incoming leg cleans it on the way to the
// speakers. Main actor only; the recording and playback IO run on the audio
// server's threads without locks.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraNC/Support/Signal.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

class DevicePlayer;
class VoiceRecorder;

class TestLabController final : public std::enable_shared_from_this<TestLabController> {
 public:
  enum class Phase { idle, recording, readyToPlay, playing };

  enum class DemoVoice { male, female };
  static constexpr std::array<DemoVoice, 2> kDemoVoiceAllCases{DemoVoice::male, DemoVoice::female};

  // Raw values equal the case names; the raw value is the clip's name.
  enum class NoiseKind { none, keyboard, baby, dog, cat, office, cafe, airport, train, metro };
  static constexpr std::array<NoiseKind, 10> kNoiseKindAllCases{
      NoiseKind::none,  NoiseKind::keyboard, NoiseKind::baby, NoiseKind::dog,
      NoiseKind::cat,   NoiseKind::office,   NoiseKind::cafe, NoiseKind::airport,
      NoiseKind::train, NoiseKind::metro};

  enum class NoiseLevel { light, medium, heavy };
  static constexpr std::array<NoiseLevel, 3> kNoiseLevelAllCases{
      NoiseLevel::light, NoiseLevel::medium, NoiseLevel::heavy};

  // Where the take came from.
  struct VoiceSource {
    enum class Kind { demo, none, microphone };
    Kind kind = Kind::none;
    DemoVoice voice = DemoVoice::male;  // demo only

    static VoiceSource demo(DemoVoice v) { return {Kind::demo, v}; }
    static VoiceSource none() { return {}; }
    static VoiceSource microphone() { return {Kind::microphone, DemoVoice::male}; }
    // "My recording", "Demo — Male"; nothing for none.
    std::optional<std::string> title() const;
    bool operator==(const VoiceSource& o) const {
      return kind == o.kind && (kind != Kind::demo || voice == o.voice);
    }
  };

  static constexpr int kPeakBins = 40;
  static constexpr double kRecordingCapSeconds = 30.0;
  static constexpr double kTickSeconds = 0.1;
  static constexpr double kDemoVoiceRate = 48000.0;

  // `resources`: the application's resource folder; nothing: the one beside
  // the executable ("VeyraNC.bundle").
  static std::shared_ptr<TestLabController> create(
      platform::concurrency::RunLoop& mainLoop,
      std::optional<std::filesystem::path> resources = std::nullopt);
  // Stops a recording and a playback still running, and their timers.
  ~TestLabController();
  TestLabController(const TestLabController&) = delete;
  TestLabController& operator=(const TestLabController&) = delete;

  // Fires after any observed field changed (only on a real change, except
  // assignments of `noise` and `noiseLevel`, which always recompute).
  Signal<>& changed() { return changed_; }

  // ---- fields --------------------------------------------------------------
  Phase phase() const { return phase_; }
  const VoiceSource& source() const { return source_; }
  double recordedSeconds() const { return recordedSeconds_; }
  const std::optional<std::string>& problem() const { return problem_; }
  double playedSeconds() const { return playedSeconds_; }
  double totalSeconds() const { return totalSeconds_; }
  NoiseKind noise() const { return noise_; }
  NoiseLevel noiseLevel() const { return noiseLevel_; }
  const std::vector<float>& recorded() const { return recorded_; }
  double recordedSampleRate() const { return recordedSampleRate_; }
  const std::vector<float>& sourcePeaks() const { return sourcePeaks_; }
  const std::vector<float>& mixPeaks() const { return mixPeaks_; }
  bool isRecording() const { return recorder_ != nullptr; }
  const DevicePlayer* devicePlayer() const { return devicePlayer_.get(); }
  bool hasRecordTimer() const { return recordTimer_.isValid() && !recordTimer_.isCancelled(); }
  bool hasPlayTimer() const { return playTimer_.isValid() && !playTimer_.isCancelled(); }

  // Stores the value and recomputes both waveforms, on every assignment.
  void setNoise(NoiseKind kind);
  void setNoiseLevel(NoiseLevel level);
  void setProblem(std::optional<std::string> text);
  void setPhase(Phase phase);

  // ---- operations -----------------------------------------------------------
  void useDemoVoice(DemoVoice voice);
  // `device`: the microphone; nothing: the system's default input.
  void startRecording(std::optional<std::uint32_t> device);
  void stopRecording();
  void play();
  void stopPlayback();

  // The voice with the chosen noise under it at the level's SNR, clipped to
  // ±1; the voice unchanged when there is no noise, the voice is silent, or
  // the clip is missing (then with the message in `problem`).
  std::vector<float> mixedWithNoise(std::span<const float> voice);
  // 40 bins of the largest |sample| × 1.6, capped at 1.
  static std::vector<float> peaks(std::span<const float> samples);
  // A clip resource decoded to mono at `rate`, cached by name and rate.
  std::optional<std::vector<float>> loadClip(std::string_view name, double rate);
  // Mono samples converted to another rate; nothing when that fails.
  static std::optional<std::vector<float>> resample(const std::vector<float>& samples,
                                                    double sourceRate, double targetRate);

  // ---- one tick of each timer (the timers call these) ---------------------------
  void recordTick();
  void playTick();

 private:
  TestLabController(platform::concurrency::RunLoop& mainLoop,
                    std::optional<std::filesystem::path> resources);
  template <class T>
  void assign(T& field, T value);
  void notify() { changed_.emit(); }
  void recomputePeaks();
  std::optional<std::filesystem::path> clipFile(std::string_view name) const;

  platform::concurrency::RunLoop& mainLoop_;
  std::optional<std::filesystem::path> resources_;
  Signal<> changed_;

  Phase phase_ = Phase::idle;
  VoiceSource source_;
  double recordedSeconds_ = 0;
  std::optional<std::string> problem_;
  double playedSeconds_ = 0;
  double totalSeconds_ = 0;
  NoiseKind noise_ = NoiseKind::cafe;
  NoiseLevel noiseLevel_ = NoiseLevel::medium;
  std::unique_ptr<VoiceRecorder> recorder_;
  std::unique_ptr<DevicePlayer> devicePlayer_;
  platform::concurrency::TimerHandle recordTimer_;
  platform::concurrency::TimerHandle playTimer_;
  std::vector<float> recorded_;
  double recordedSampleRate_ = 48000;
  std::vector<float> sourcePeaks_;
  std::vector<float> mixPeaks_;
  std::map<std::string, std::vector<float>> noiseCache_;
};

std::string_view rawValue(TestLabController::DemoVoice voice);
std::string_view rawValue(TestLabController::NoiseKind kind);
std::string_view rawValue(TestLabController::NoiseLevel level);
std::optional<TestLabController::NoiseKind> noiseKindFromRawValue(std::string_view raw);
// "Male", "Female".
std::string title(TestLabController::DemoVoice voice);
// "None", "Keyboard typing", … "Metro ride".
std::string title(TestLabController::NoiseKind kind);
// 15, 5, 0 dB.
int snr(TestLabController::NoiseLevel level);

}  // namespace veyra::nc
