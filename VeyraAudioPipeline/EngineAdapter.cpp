// A synchronous engine behind the leg: FIFOs, resampling and hops on the worker thread.
#include "VeyraAudioPipeline/EngineAdapter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

#include "SonarelCore/SonarelError.h"
#include "VeyraAudioPipeline/Precondition.h"

namespace veyra::pipeline {

using detail::require;
using sonarel::core::SonarelError;

// ---------------------------------------------------------------- SampleFIFO

void SampleFIFO::append(const float* samples, std::size_t count) {
  // Returning early keeps memcpy from being called with a null `samples` or with the null data of
  // a buffer that has no storage yet.
  if (count == 0) return;
  // The samples sit in one contiguous run starting at head_, so space freed at the front is not
  // used until the run is moved back. Growing is needed only when size_ + count exceeds the whole
  // buffer; otherwise the run slides to index 0.
  if (head_ + size_ + count > buffer_.size()) {
    if (size_ + count > buffer_.size()) {
      // At least doubling keeps repeated small appends from reallocating each time, while size_ +
      // count covers a single append larger than that.
      std::vector<float> grown(std::max(buffer_.size() * 2, size_ + count));
      if (size_ > 0) std::memcpy(grown.data(), buffer_.data() + head_, size_ * sizeof(float));
      buffer_.swap(grown);
    } else if (size_ > 0) {
      // The old and new positions can overlap, which memmove allows and memcpy does not.
      std::memmove(buffer_.data(), buffer_.data() + head_, size_ * sizeof(float));
    }
    head_ = 0;
  }
  std::memcpy(buffer_.data() + head_ + size_, samples, count * sizeof(float));
  size_ += count;
}

// A null destination discards the samples. The return value is smaller than `count` when the queue
// holds less, and the rest of `destination` is then left untouched.
std::size_t SampleFIFO::removeFront(float* destination, std::size_t count) noexcept {
  const std::size_t n = std::min(count, size_);
  if (destination != nullptr && n > 0)
    std::memcpy(destination, buffer_.data() + head_, n * sizeof(float));
  head_ += n;
  size_ -= n;
  // Rewinding an empty queue costs nothing and gives the next append the whole buffer, which saves
  // a move.
  if (size_ == 0) head_ = 0;
  return n;
}

// ---------------------------------------------------------------- LinearResampler

LinearResampler::LinearResampler(std::int64_t capacity) {
  require(capacity > 0, "LinearResampler capacity must be positive");
  scratch_.assign(static_cast<std::size_t>(capacity), 0.0f);
}

std::span<const float> LinearResampler::process(std::span<const float> input,
                                                std::int64_t outputCount) noexcept {
  require(outputCount > 0 && outputCount <= capacity(),
          "LinearResampler output count outside 1 ... capacity");
  const auto n = static_cast<std::size_t>(outputCount);
  const std::size_t m = input.size();
  float* out = scratch_.data();
  // Equal lengths are copied exactly. This is the usual case after the anti-alias filter, for
  // instance when 480 samples have already been decimated to a hop of 160.
  if (n == m) {
    std::memcpy(out, input.data(), n * sizeof(float));
  } else if (n != 1 && m > 1) {
    // Dividing the m - 1 input intervals by the n - 1 output intervals aligns both end points. For
    // 160 inputs and 480 outputs the step is 159/479, about 0.332, so output 1 is roughly 0.668 ×
    // input[0] + 0.332 × input[1].
    const double step = static_cast<double>(m - 1) / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const double pos = step * static_cast<double>(i);
      const auto j = static_cast<std::size_t>(pos);
      const auto f = static_cast<float>(pos - static_cast<double>(j));
      // At the last output j can equal m - 1, so the clamp keeps the second read inside the input.
      out[i] = (1.0f - f) * input[j] + f * input[std::min(m - 1, j + 1)];
    }
  } else {
    // A single output would make n - 1 zero, and a single input has no interval to interpolate.
    // Both cases hold the first sample, and empty input gives silence.
    std::fill(out, out + n, m == 0 ? 0.0f : input[0]);
  }
  return {out, n};
}

// ---------------------------------------------------------------- AntiAliasFilter

namespace {
// Modified Bessel function of the first kind, order zero, from which the Kaiser window is built.
double besselI0(double x) {
  // Power series: Σ ((x/2)^k / k!)^2, to a relative precision of 1e-12.
  const double q = (x / 2.0) * (x / 2.0);
  double term = 1.0;
  double sum = 1.0;
  double k = 1.0;
  do {
    // Each term follows from the one before, so no factorials are computed. For x = 2, q is 1 and
    // the terms run 1, 1, 0.25, 0.0278, adding up to about 2.28.
    term = term * q / (k * k);
    k += 1.0;
    sum += term;
  } while (sum * 1e-12 < term);
  return sum;
}
}  // namespace

std::vector<float> AntiAliasFilter::designKaiserLowpass(std::int64_t count, double sampleRate,
                                                        double cutoff, double beta) {
  require(count > 0, "Kaiser design needs at least one tap");
  require(sampleRate > 0 && cutoff > 0 && cutoff < sampleRate / 2,
          "Kaiser design needs 0 < cutoff < rate / 2");
  const double i0Beta = besselI0(beta);
  // An odd count has a whole-numbered centre, 31 for 63 taps, so one tap meets m == 0 exactly. An
  // even count puts the centre between two taps.
  const double centre = static_cast<double>(count - 1) / 2.0;
  const double normalised = cutoff / sampleRate;
  std::vector<float> taps(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const double m = static_cast<double>(i) - centre;
    // The sinc is 0/0 at its centre, so its limit, 2 × cutoff / rate, is used there: 0.3125 for
    // 7500 Hz at 48 kHz.
    const double ideal =
        m == 0.0 ? 2.0 * normalised : std::sin(2.0 * M_PI * normalised * m) / (M_PI * m);
    // The ratio runs from -1 to 1 across the taps. With a single tap the centre is 0, and the
    // division would yield NaN.
    const double ratio = centre == 0.0 ? 0.0 : m / centre;
    // The window is 1 at the centre and 1 / I0(beta) at both ends. The max stops rounding from
    // handing sqrt a negative number.
    const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / i0Beta;
    taps[static_cast<std::size_t>(i)] = static_cast<float>(ideal * window);
  }
  // Dividing by the sum of the taps gives a constant input a gain of one, so filtering does not
  // change the level at 0 Hz.
  float sum = 0.0f;
  for (float t : taps) sum += t;
  for (float& t : taps) t /= sum;
  return taps;
}

AntiAliasFilter::AntiAliasFilter(std::int64_t inputRate, std::int64_t outputRate) {
  // The order matters: outputRate is known to be positive before the modulo divides by it. Passing
  // the check also means the factor is at least 2.
  require(inputRate > 0 && outputRate > 0 && outputRate < inputRate && inputRate % outputRate == 0,
          "AntiAliasFilter needs an output rate that divides a higher input rate");
  factor_ = inputRate / outputRate;
  // The cut-off is a little below half the output rate, leaving room for the filter's roll-off:
  // 7500 Hz against 8000 Hz for 16 kHz output.
  taps_ = designKaiserLowpass(tapCount, static_cast<double>(inputRate),
                              static_cast<double>(outputRate) * 0.46875, 6.0);
  // Zeros stand for silence before the stream, so the first block already has a full filter
  // window.
  history_.assign(tapCount - 1, 0.0f);
}

// Puts the history in front of the new block and takes one dot product every factor_ samples. The
// phase restarts with each call, so the decimation runs evenly across blocks only if each block
// length is a multiple of the factor.
std::span<const float> AntiAliasFilter::process(std::span<const float> input) {
  if (factor_ < 2) return input;
  if (static_cast<std::int64_t>(input.size()) < factor_) return {};
  const std::size_t h = history_.size();
  const std::size_t total = h + input.size();
  if (work_.size() < total) work_.resize(total);
  std::memcpy(work_.data(), history_.data(), h * sizeof(float));
  std::memcpy(work_.data() + h, input.data(), input.size() * sizeof(float));
  const std::size_t outputs = input.size() / static_cast<std::size_t>(factor_);
  if (output_.size() < outputs) output_.resize(outputs);
  const float* taps = taps_.data();
  // Window n covers work_ indices n × factor to n × factor + 62, and its newest sample is input n
  // × factor. The taps are symmetric, so they need no reversal.
  for (std::size_t n = 0; n < outputs; ++n) {
    const float* x = work_.data() + n * static_cast<std::size_t>(factor_);
    float acc = 0.0f;
    for (std::size_t p = 0; p < static_cast<std::size_t>(tapCount); ++p) acc += x[p] * taps[p];
    output_[n] = acc;
  }
  // Copying from the end of history plus input also works for blocks shorter than 62 samples,
  // where part of the old history has to be kept.
  std::memcpy(history_.data(), work_.data() + total - h, h * sizeof(float));
  return {output_.data(), outputs};
}

void AntiAliasFilter::reset() noexcept { std::fill(history_.begin(), history_.end(), 0.0f); }

// ---------------------------------------------------------------- StatefulResampleStuffer

StatefulResampleStuffer::StatefulResampleStuffer(std::int64_t inputSampleRate,
                                                 std::int64_t outputSampleRate,
                                                 std::int64_t inputHopSize,
                                                 std::int64_t outputHopSize,
                                                 bool useAntiAliasFilter)
    : inputSampleRate_(inputSampleRate),
      outputSampleRate_(outputSampleRate),
      inputHopSize_(inputHopSize),
      outputHopSize_(outputHopSize),
      resampler_((require(inputSampleRate > 0 && outputSampleRate > 0 && inputHopSize > 0 &&
                              outputHopSize > 0,
                          "StatefulResampleStuffer needs positive rates and hops"),
                  3 * std::max(inputHopSize, outputHopSize))) {
  if (useAntiAliasFilter) antiAliasFilter_.emplace(inputSampleRate, outputSampleRate);
}

// The filter decimates first, then the interpolator fits whatever length results onto exactly one
// output hop. From 480 samples at 48 kHz to 160 at 16 kHz the second step is a plain copy.
std::span<const float> StatefulResampleStuffer::process(std::span<const float> input) {
  require(static_cast<std::int64_t>(input.size()) == inputHopSize_,
          "StatefulResampleStuffer needs exactly one input hop");
  const std::span<const float> filtered =
      antiAliasFilter_ ? antiAliasFilter_->process(input) : input;
  return resampler_.process(filtered, outputHopSize_);
}

// Only the filter carries samples between calls; the linear resampler has nothing to clear.
void StatefulResampleStuffer::reset() noexcept {
  if (antiAliasFilter_) antiAliasFilter_->reset();
}

// ---------------------------------------------------------------- PassthroughEnhancer

sonarel::core::NCModelContract PassthroughEnhancer::ncModelContract() const {
  return {48000,
          480,
          480,
          1,
          0,
          0,
          sonarel::core::NCRuntimeKind::nativeC,
          sonarel::core::NCInputLayout::waveform};
}

sonarel::core::NCStreamContract PassthroughEnhancer::streamContract() const {
  return {48000, 480, 0, false, true};
}

// ---------------------------------------------------------------- EngineAdapter

EngineAdapter::EngineAdapter(std::shared_ptr<sonarel::core::StreamingEnhancer> engine,
                             std::int64_t hostSampleRate, std::int64_t hostHopSize)
    : hostSampleRate_(hostSampleRate) {
  require(engine != nullptr, "EngineAdapter needs an engine");
  contract_ = engine->streamContract();
  const std::int64_t re = contract_.streamSampleRate;
  const std::int64_t he = contract_.streamHopSize;
  require(re >= 1 && he >= 1 && hostSampleRate >= 1 && hostHopSize >= 1,
          "EngineAdapter needs positive rates and hops");
  if (hostSampleRate != re) {
    // Only a lower engine rate can fold high frequencies into the audible band on the way in, and
    // the filter works by whole factors, hence the divisibility rule. With equal rates no
    // resampler exists and the FIFOs alone bridge differing hops.
    const bool filter = re < hostSampleRate;
    require(!filter || hostSampleRate % re == 0,
            "EngineAdapter: an engine rate below the host rate must divide it");
    inputStage_.resampler.emplace(hostSampleRate, re, hostHopSize, he, filter);
    outputStage_.resampler.emplace(re, hostSampleRate, he, hostHopSize, false);
  }
  inputStage_.engineHopSize = he;
  outputStage_.hostHopSize = hostHopSize;
  // Moved only now, because the contract was read through `engine` above.
  engineStage_.engine = std::move(engine);
  const auto reserve = static_cast<std::size_t>(4 * std::max(he, hostHopSize));
  inputStage_.fifo = SampleFIFO(reserve);
  outputStage_.fifo = SampleFIFO(reserve);
  engineBlock_.assign(static_cast<std::size_t>(he), 0.0f);
  engineOutput_.reserve(reserve);
}

std::vector<float> EngineAdapter::process(std::span<const float> block) {
  std::vector<float> out(static_cast<std::size_t>(outputStage_.hostHopSize));
  const std::int64_t n = process(block, out.data());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Input passes through the optional resampler, the input FIFO, the engine and pushOutput into the
// output FIFO, from which at most one host hop is taken. With a resampler the block must be
// exactly one host hop.
std::int64_t EngineAdapter::process(std::span<const float> block, float* destination) {
  if (inputStage_.resampler) {
    const auto converted = inputStage_.resampler->process(block);
    inputStage_.fifo.append(converted.data(), converted.size());
  } else {
    inputStage_.fifo.append(block.data(), block.size());
  }
  const auto he = static_cast<std::size_t>(inputStage_.engineHopSize);
  // Without resampling, a 480 host hop and a 1024 engine hop first reach the engine on the third
  // block: 1440 samples are queued, 1024 are used and 416 stay.
  while (inputStage_.fifo.size() >= he) {
    // The hop leaves the FIFO before the engine runs, so a hop that fails is dropped and not
    // retried, and the next call goes on with later samples.
    inputStage_.fifo.removeFront(engineBlock_.data(), he);
    engineCallsTotal_.fetch_add(1, std::memory_order_relaxed);
    try {
      engineStage_.engine->processInto(std::span<const float>(engineBlock_.data(), he),
                                       engineOutput_);
    } catch (...) {
      recordError(std::current_exception());
      // Depths are published before rethrowing, since the normal update at the end is skipped.
      // Output queued by earlier hops stays for a later call.
      publishDepths();
      throw;
    }
    pushOutput(engineOutput_);
  }
  std::int64_t produced = 0;
  const auto hh = static_cast<std::size_t>(outputStage_.hostHopSize);
  // Taking one hop at most keeps to the room `destination` has; any surplus waits in the FIFO.
  if (outputStage_.fifo.size() >= hh) {
    outputStage_.fifo.removeFront(destination, hh);
    produced = static_cast<std::int64_t>(hh);
  }
  publishDepths();
  return produced;
}

void EngineAdapter::pushOutput(std::vector<float>& engineOutput) {
  std::uint64_t replaced = 0;
  for (float& v : engineOutput) {
    // An exponent with all bits set marks infinity or NaN, whatever the sign. Testing the bits
    // also holds up under compiler modes that assume finite floats.
    const bool nonFinite = (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0x7f800000u;
    replaced += nonFinite ? 1u : 0u;
    v = nonFinite ? 0.0f : v;
  }
  if (replaced > 0) nanCount_.fetch_add(replaced, std::memory_order_relaxed);
  // This comes after the replacement, because interpolation would spread one NaN to neighbouring
  // samples. The resampler accepts exactly one engine hop per call.
  if (outputStage_.resampler) {
    const auto converted = outputStage_.resampler->process(engineOutput);
    outputStage_.fifo.append(converted.data(), converted.size());
  } else {
    outputStage_.fifo.append(engineOutput.data(), engineOutput.size());
  }
}

std::vector<float> EngineAdapter::flush() {
  const auto he = static_cast<std::size_t>(inputStage_.engineHopSize);
  if (!inputStage_.fifo.empty()) {
    // Clearing the block first supplies the padding: 416 leftover samples in a hop of 1024 are
    // followed by 608 zeros.
    std::fill(engineBlock_.begin(), engineBlock_.end(), 0.0f);
    inputStage_.fifo.removeFront(engineBlock_.data(), he);
    inputStage_.fifo.clear();
    engineCallsTotal_.fetch_add(1, std::memory_order_relaxed);
    std::vector<float> output;
    try {
      output = engineStage_.engine->process(std::span<const float>(engineBlock_.data(), he));
    } catch (...) {
      recordError(std::current_exception());
      publishDepths();
      throw;
    }
    pushOutput(output);
  }
  std::vector<float> tail;
  try {
    // The engine is flushed after the padded remainder, so its tail lands behind that output in
    // the FIFO.
    tail = engineStage_.engine->flush();
  } catch (...) {
    recordError(std::current_exception());
    publishDepths();
    throw;
  }
  if (!tail.empty()) pushOutput(tail);
  std::vector<float> rest(outputStage_.fifo.size());
  outputStage_.fifo.removeFront(rest.data(), rest.size());
  publishDepths();
  return rest;
}

void EngineAdapter::reset() {
  engineStage_.engine->reset();  // a throw leaves everything else as it was
  inputStage_.fifo.clear();
  outputStage_.fifo.clear();
  if (inputStage_.resampler) inputStage_.resampler->reset();
  if (outputStage_.resampler) outputStage_.resampler->reset();
  nanCount_.store(0, std::memory_order_relaxed);
  engineCallsTotal_.store(0, std::memory_order_relaxed);
  engineErrorsTotal_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(errorMapLock_);
    engineErrorByKind_.clear();
  }
  publishDepths();
}

// Each counter is loaded on its own, so a snapshot taken while the adapter runs can mix values
// from slightly different moments. Only the map needs the lock.
AdapterTelemetrySnapshot EngineAdapter::telemetry() const {
  AdapterTelemetrySnapshot s;
  s.inputFIFODepthSamples = inputDepth_.load(std::memory_order_relaxed);
  s.outputFIFODepthSamples = outputDepth_.load(std::memory_order_relaxed);
  s.engineCallsTotal = engineCallsTotal_.load(std::memory_order_relaxed);
  s.engineErrorsTotal = engineErrorsTotal_.load(std::memory_order_relaxed);
  s.nanReplacementsTotal = nanCount_.load(std::memory_order_relaxed);
  std::lock_guard lock(errorMapLock_);
  s.engineErrorByKind = engineErrorByKind_;
  return s;
}

std::int64_t EngineAdapter::latencySamples() const noexcept {
  return contract_.latencyInSamples + inputDepth_.load(std::memory_order_relaxed) +
         outputDepth_.load(std::memory_order_relaxed);
}

// SampleFIFO has no synchronisation, so the driving thread copies the sizes into atomics, and
// other threads read those instead of the FIFOs.
void EngineAdapter::publishDepths() noexcept {
  inputDepth_.store(static_cast<std::int64_t>(inputStage_.fifo.size()), std::memory_order_relaxed);
  outputDepth_.store(static_cast<std::int64_t>(outputStage_.fifo.size()),
                     std::memory_order_relaxed);
}

namespace {
std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'd string that the caller must free, or null on failure, in
  // which case the mangled name is used.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string full = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  // Keeps what follows the last scope separator, so std::runtime_error is counted as
  // runtime_error.
  const auto pos = full.rfind("::");
  return pos == std::string::npos ? full : full.substr(pos + 2);
}
}  // namespace

// Rethrowing is the way to inspect the type behind an exception_ptr, which must not be null here.
// The handlers go from specific to general, so engine errors keep their own kind names.
std::string EngineAdapter::errorKind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SonarelError& e) {
    switch (e.kind()) {
      case SonarelError::Kind::modelLoadFailed: return "modelLoadFailed";
      case SonarelError::Kind::predictionFailed: return "predictionFailed";
      case SonarelError::Kind::invalidAudio: return "invalidAudio";
      case SonarelError::Kind::streamFlushed: return "streamFlushed";
      default: return "SonarelError";
    }
  } catch (const std::exception& e) {
    // The exception is caught by reference, so typeid yields the type actually thrown and not
    // std::exception.
    return demangledTypeName(typeid(e));
  } catch (...) {
    return "UnknownError";
  }
}

void EngineAdapter::recordError(std::exception_ptr error) {
  engineErrorsTotal_.fetch_add(1, std::memory_order_relaxed);
  // The kind is worked out before locking, so telemetry readers do not wait for the rethrow and
  // demangling.
  const std::string kind = errorKind(error);
  std::lock_guard lock(errorMapLock_);
  engineErrorByKind_[kind] += 1;
}

}  // namespace veyra::pipeline
