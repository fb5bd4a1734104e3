#pragma once

// Decoding of the Test Lab's clips (AAC in an MPEG-4 ".m4a" container) with
// FFmpeg's libavformat and libavcodec, and one-shot rate conversion of a mono
// signal over the libsoxr converter.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veyra::nc::testlab {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved
  int channels = 0;
  double sampleRate = 0;

  std::size_t frameCount() const { return channels > 0 ? samples.size() / channels : 0; }
};

// The whole file decoded to 32-bit floats. Nothing when the file is missing,
// empty, not an MPEG-4 container, has no audio stream, fails to decode
// anywhere, or holds more than ten minutes of audio; `why` (when given) then
// says what went wrong, for logs.
std::optional<DecodedAudio> decodeAudioFile(const std::filesystem::path& file,
                                            std::string* why = nullptr);

// The channels averaged into one.
std::vector<float> downmixToMono(const DecodedAudio& audio);

// The whole signal converted from one rate to another (aligned with the input,
// flushed, about count × target / source frames). Nothing when a rate is not
// positive and finite or no converter can be made.
std::optional<std::vector<float>> resampleMono(const std::vector<float>& samples, double sourceRate,
                                               double targetRate);

}  // namespace veyra::nc::testlab
