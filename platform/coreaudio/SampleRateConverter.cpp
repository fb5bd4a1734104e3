// A stateful sample-rate converter for mono float streams, over libsoxr.
#include "platform/coreaudio/SampleRateConverter.h"

#include "platform/coreaudio/AudioServer.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace platform::coreaudio {

namespace {
// Most input frames handed to soxr in one call; open() sizes scratch_ from it.
constexpr std::size_t kChunk = 1024;

soxr_t makeSoxr(double in, double out) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // Small transform blocks keep the output close behind the input.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 8;
  runtime.log2_large_dft_size = 10;
  soxr_t s = soxr_create(in, out, 1, &error, &io, &quality, &runtime);
  if (error) {
    if (s) soxr_delete(s);
    return nullptr;
  }
  return s;
}
}  // namespace

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(double inputRate,
                                                                 double outputRate,
                                                                 ConverterPrimeMethod prime) {
  // Written as negated comparisons so that NaN is refused too; isfinite then catches infinity.
  if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) ||
      !std::isfinite(outputRate))
    return nullptr;
  // Asked only once the rates have passed, so a bad rate never reaches fault(). A fault answers
  // null, just as a failed open() does.
  if (auto server = AudioServer::currentIfAny();
      server && server->fault(AudioCall::AudioConverterNew))
    return nullptr;
  std::unique_ptr<SampleRateConverter> c(new SampleRateConverter(inputRate, outputRate, prime));
  if (!c->open()) return nullptr;
  return c;
}

SampleRateConverter::SampleRateConverter(double inputRate, double outputRate,
                                         ConverterPrimeMethod prime)
    : inputRate_(inputRate), outputRate_(outputRate), prime_(prime) {}

SampleRateConverter::~SampleRateConverter() {
  // Still null when open() could not make the resampler.
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

// The most output frames the resampler ever owes behind the exact count,
// found by running a scratch instance over two seconds of silence in small
// pieces.
std::size_t SampleRateConverter::measureShortfall() {
  soxr_t probe = makeSoxr(inputRate_, outputRate_);
  if (!probe) return 0;
  // Lag is sampled once per 16 input frames. From 44100 to 48000, the first piece makes
  // floor(17.41) = 17 frames due; if soxr has produced none yet, the shortfall is 17.
  const std::size_t piece = 16;
  std::vector<float> zeros(piece, 0.0f);
  std::vector<float> out(scratch_.size());
  std::uint64_t in = 0, produced = 0, worst = 0;
  const auto total = static_cast<std::uint64_t>(2 * inputRate_) + 4096;
  while (in < total) {
    size_t idone = 0, odone = 0;
    soxr_process(probe, zeros.data(), piece, &idone, out.data(), out.size(), &odone);
    in += idone;
    produced += odone;
    const auto due = static_cast<std::uint64_t>(
        std::floor(static_cast<long double>(in) * outputRate_ / inputRate_));
    if (due > produced) worst = std::max(worst, due - produced);
  }
  soxr_delete(probe);
  // The extra covers input counts that fall between two samples: one piece's worth of output
  // rounded up, plus one. From 44100 to 48000 that is 18 + 1 = 19 frames.
  return static_cast<std::size_t>(worst) +
         static_cast<std::size_t>(std::ceil(piece * outputRate_ / inputRate_)) + 1;
}

bool SampleRateConverter::open() {
  // Room for one chunk's output plus a margin: 1115 + 8192 = 9307 frames from 44100 to 48000. Must
  // come before measureShortfall(), which sizes its own buffer from scratch_.
  scratch_.assign(static_cast<std::size_t>(std::ceil(kChunk * outputRate_ / inputRate_)) + 8192,
                  0.0f);
  soxr_ = makeSoxr(inputRate_, outputRate_);
  if (!soxr_) return false;
  if (prime_ == ConverterPrimeMethod::none) prefix_ = measureShortfall();
  // Never empty, which the modulo in push() and pop() relies on. Needs prefix_ first, and reset()
  // below then queues that silence.
  fifo_.assign(std::max<std::size_t>(16384, 2 * (prefix_ + scratch_.size())), 0.0f);
  reset();
  return true;
}

void SampleRateConverter::reset() {
  soxr_clear(static_cast<soxr_t>(soxr_));
  head_ = 0;
  size_ = 0;
  inputTotal_ = 0;
  outputTotal_ = 0;
  flushed_ = false;
  // The queued prefix is whatever lies in the first prefix_ slots, so old samples there must be
  // wiped.
  std::fill(fifo_.begin(), fifo_.end(), 0.0f);
  size_ = prefix_;  // leading silence of the `none` method
}

void SampleRateConverter::prepare(std::size_t maxChunk) {
  maxChunk = std::max<std::size_t>(maxChunk, 1);
  const auto total = static_cast<std::size_t>(std::llround(inputRate_));
  std::vector<float> zeros(maxChunk, 0.0f);
  std::vector<float> sink(static_cast<std::size_t>(
                              std::ceil(static_cast<double>(maxChunk) * outputRate_ / inputRate_)) +
                          64);
  // At 48000 Hz with slices of 512, this makes 93 full slices and a last one of 384. The output is
  // thrown away, but the running totals keep counting from here.
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(maxChunk, total - done);
    convert(zeros.data(), n, sink.data(), sink.size());
    done += n;
  }
}

void SampleRateConverter::push(const float* data, std::size_t count) {
  if (size_ + count > fifo_.size()) {
    // Grow, keeping order (only when a caller lets output pile up).
    std::vector<float> bigger(std::max(fifo_.size() * 2, size_ + count));
    // pop() unwraps the ring into the start of the new buffer and leaves size_ at 0, hence the new
    // head_ and size_ below.
    const std::size_t n = pop(bigger.data(), size_);
    fifo_.swap(bigger);
    head_ = 0;
    size_ = n;
  }
  // Indices wrap: with 16384 slots, head_ 16380 and size_ 2, the third new sample lands in slot 0.
  for (std::size_t i = 0; i < count; ++i) fifo_[(head_ + size_ + i) % fifo_.size()] = data[i];
  size_ += count;
}

std::size_t SampleRateConverter::pop(float* output, std::size_t count) {
  const std::size_t n = std::min(count, size_);
  for (std::size_t i = 0; i < n; ++i) output[i] = fifo_[(head_ + i) % fifo_.size()];
  head_ = (head_ + n) % fifo_.size();
  size_ -= n;
  return n;
}

void SampleRateConverter::feed(const float* input, std::size_t count, bool end) {
  auto* s = static_cast<soxr_t>(soxr_);
  std::size_t offset = 0;
  size_t odone = 0;
  while (offset < count) {
    size_t idone = 0;
    soxr_process(s, input + offset, std::min(kChunk, count - offset), &idone, scratch_.data(),
                 scratch_.size(), &odone);
    push(scratch_.data(), odone);
    offset += idone;
    // Without progress on either side the loop would spin forever.
    if (idone == 0 && odone == 0) break;
  }
  // A valid pointer with zero frames asks soxr only for pending output; a null input would tell it
  // that the stream has ended.
  static const float kNothing = 0.0f;
  // Output the resampler could not hand over for want of room.
  while (odone == scratch_.size()) {
    size_t idone = 0;
    soxr_process(s, &kNothing, 0, &idone, scratch_.data(), scratch_.size(), &odone);
    push(scratch_.data(), odone);
  }
  if (end) {
    do {
      // Null input ends the stream; repeated calls then drain the tail until nothing comes.
      soxr_process(s, nullptr, 0, nullptr, scratch_.data(), scratch_.size(), &odone);
      push(scratch_.data(), odone);
    } while (odone > 0);
  }
}

std::size_t SampleRateConverter::convert(const float* input, std::size_t count, float* output,
                                         std::size_t capacity) {
  // After a flush, input is ignored until reset().
  if (flushed_) return 0;
  feed(input, count, false);
  inputTotal_ += count;
  std::size_t want = capacity;
  if (prime_ == ConverterPrimeMethod::none) {
    // Worked out from the running totals so that fractions are not lost between calls. From 44100
    // to 48000 in calls of 512, the totals due are 557, 1114, 1671 and 2229, so the calls answer
    // 557, 557, 557 and 558. Frames held back by a small capacity stay due for the next call.
    const auto due = static_cast<std::uint64_t>(
        std::floor(static_cast<long double>(inputTotal_) * outputRate_ / inputRate_));
    want = static_cast<std::size_t>(
        std::min<std::uint64_t>(capacity, due > outputTotal_ ? due - outputTotal_ : 0));
  }
  const std::size_t n = pop(output, want);
  outputTotal_ += n;
  return n;
}

std::size_t SampleRateConverter::flush(float* output, std::size_t capacity) {
  // The end is signalled once only, so a caller with a small buffer can call again until 0 comes
  // back. Unlike convert(), this hands out everything queued, whatever the prime method.
  if (!flushed_) {
    feed(nullptr, 0, true);
    flushed_ = true;
  }
  const std::size_t n = pop(output, capacity);
  outputTotal_ += n;
  return n;
}

std::vector<float> resampleMono(const std::vector<float>& samples, double inputRate,
                                double outputRate) {
  auto converter = SampleRateConverter::create(inputRate, outputRate);
  if (!converter) return {};
  // Expected length plus slack, trimmed once the real count is known: 441 samples from 44100 to
  // 48000 get 480 + 1024 slots.
  std::vector<float> out(
      static_cast<std::size_t>(std::ceil(samples.size() * outputRate / inputRate)) + 1024);
  std::size_t n = converter->convert(samples.data(), samples.size(), out.data(), out.size());
  n += converter->flush(out.data() + n, out.size() - n);
  out.resize(n);
  return out;
}

}  // namespace platform::coreaudio
