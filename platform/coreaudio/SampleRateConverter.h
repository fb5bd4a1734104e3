// A stateful sample-rate converter for mono 32-bit float streams (the role
// of the platform's audio converter), over libsoxr at high quality.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::coreaudio {

enum class ConverterPrimeMethod {
  // Output is aligned with the input (no added delay); the count per call
  // follows the resampler's blocks, and flush() hands out the tail.
  normal,
  // No priming: from the first call on, every call answers exactly as many
  // frames as the input so far is worth at the output rate (floor of
  // inputFrames × outputRate / inputRate, minus what was already answered),
  // the resampler's delay appearing as leading silence of latencyFrames().
  none,
};

class SampleRateConverter {
 public:
  // Nothing when a rate is not positive or the resampler cannot be made.
  static std::unique_ptr<SampleRateConverter> create(
      double inputRate, double outputRate,
      ConverterPrimeMethod prime = ConverterPrimeMethod::normal);
  ~SampleRateConverter();
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  double inputRate() const noexcept { return inputRate_; }
  double outputRate() const noexcept { return outputRate_; }
  ConverterPrimeMethod primeMethod() const noexcept { return prime_; }
  // Leading silence of the `none` method, in output frames (0 for `normal`).
  std::size_t latencyFrames() const noexcept { return prefix_; }

  // Consumes all `count` input frames and writes up to `capacity` output
  // frames; answers how many. What does not fit stays for the next call.
  std::size_t convert(const float* input, std::size_t count, float* output, std::size_t capacity);
  // Ends the stream: writes the remaining frames (up to capacity). After a
  // flush the converter must be reset before new input.
  std::size_t flush(float* output, std::size_t capacity);
  // Forgets all state, as if new (the resampler's buffers are made again).
  void reset();
  // Runs one second of silence through in slices of up to `maxChunk` frames,
  // so that the resampler has made every buffer it needs for calls of that
  // size: later calls allocate nothing. A whole second leaves no fractional
  // frame behind, and the silence it keeps reads as the leading latency.
  void prepare(std::size_t maxChunk);

 private:
  SampleRateConverter(double inputRate, double outputRate, ConverterPrimeMethod prime);
  bool open();
  void feed(const float* input, std::size_t count, bool end);
  void push(const float* data, std::size_t count);
  std::size_t pop(float* output, std::size_t count);
  std::size_t measureShortfall();

  double inputRate_;
  double outputRate_;
  ConverterPrimeMethod prime_;
  void* soxr_ = nullptr;
  std::size_t prefix_ = 0;
  std::vector<float> scratch_;
  std::vector<float> fifo_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t inputTotal_ = 0;
  std::uint64_t outputTotal_ = 0;
  bool flushed_ = false;
};

// One-shot conversion of a whole mono signal (normal priming, flushed).
std::vector<float> resampleMono(const std::vector<float>& samples, double inputRate,
                                double outputRate);

}  // namespace platform::coreaudio
