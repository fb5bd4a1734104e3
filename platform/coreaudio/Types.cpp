// Basic value types of the audio server.
#include "platform/coreaudio/Types.h"

#include <time.h>

namespace platform::coreaudio {

// Turns codes into text, describes float formats and reads the clock used as host time.
std::string fourCCString(FourCharCode code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>((code >> (24 - 8 * i)) & 0xFF);
    // One unprintable byte makes the whole code a signed decimal, so the status -50, whose top
    // byte is 0xFF, prints as "-50".
    if (c < 0x20 || c > 0x7E) return std::to_string(static_cast<std::int32_t>(code));
    s[static_cast<std::size_t>(i)] = static_cast<char>(c);
  }
  return s;
}

AudioStreamBasicDescription makeFloatFormat(double sampleRate, std::uint32_t channels,
                                            bool interleaved) {
  AudioStreamBasicDescription f;
  f.mSampleRate = sampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                   (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
  // Without interleaving a frame is counted per channel buffer: stereo gives 4 bytes, against 8
  // when interleaved.
  const std::uint32_t bytes = interleaved ? 4 * channels : 4;
  f.mBytesPerPacket = bytes;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = bytes;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

std::uint64_t currentHostTime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened to 64 bits before the multiplication, which would overflow 32 bits after 4
  // seconds.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace platform::coreaudio
