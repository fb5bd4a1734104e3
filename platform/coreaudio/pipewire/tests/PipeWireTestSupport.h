// Helpers for tests against the private PipeWire session of
// scripts/with-pipewire.sh: a sine feeder, a recorder, tone checks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/coreaudio/pipewire/PipeWireSession.h"

namespace platform::coreaudio::pipewire::testing {

// The wrapper marks its session; outside it these tests never touch a
// user's real session (they change defaults and add nodes).
inline bool privateSession() {
  const char* v = std::getenv("VEYRA_PIPEWIRE_TEST_SESSION");
  return v && *v == '1';
}
#define REQUIRE_PRIVATE_PIPEWIRE_SESSION()                                     \
  do {                                                                         \
    if (!::platform::coreaudio::pipewire::testing::privateSession())           \
      GTEST_SKIP() << "needs the private session of scripts/with-pipewire.sh"; \
  } while (0)

inline bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A phase-continuous sine written by a playback stream.
struct SineFeeder {
  double frequency = 1000.0;
  double rate = 48000.0;
  float amplitude = 0.5f;
  std::uint64_t frame = 0;
  std::unique_ptr<Stream> stream;

  static void process(void* ctx, float* out, std::uint32_t frames,
                      std::uint32_t channels) noexcept {
    auto* f = static_cast<SineFeeder*>(ctx);
    for (std::uint32_t i = 0; i < frames; ++i, ++f->frame) {
      const double phase = std::fmod(f->frequency * static_cast<double>(f->frame) / f->rate, 1.0);
      const float v = f->amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * phase));
      for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
  }
  // Plays into a node (node.name), or publishes an Audio/Source node when mediaClass is set.
  void start(Session& session, std::optional<std::string> target, std::string nodeName,
             std::string mediaClass = {}, std::string description = {}) {
    StreamOptions o;
    o.capture = false;
    o.nodeName = std::move(nodeName);
    o.description = std::move(description);
    o.mediaClass = std::move(mediaClass);
    o.target = std::move(target);
    o.rate = static_cast<std::uint32_t>(rate);
    o.process = &SineFeeder::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
};

// Records the first channel into a buffer sized up front.
struct Recorder {
  std::vector<float> samples;
  std::atomic<std::size_t> count{0};
  std::unique_ptr<Stream> stream;

  explicit Recorder(std::size_t capacity) : samples(capacity, 0.0f) {}
  static void process(void* ctx, float* in, std::uint32_t frames, std::uint32_t channels) noexcept {
    auto* r = static_cast<Recorder*>(ctx);
    std::size_t n = r->count.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < frames && n < r->samples.size(); ++i)
      r->samples[n++] = in[i * channels];
    r->count.store(n, std::memory_order_release);
  }
  void start(Session& session, std::string target, bool monitor, std::uint32_t rate = 48000) {
    StreamOptions o;
    o.capture = true;
    o.nodeName = "veyra-test-recorder";
    o.target = std::move(target);
    o.captureSink = monitor;
    o.rate = rate;
    o.process = &Recorder::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
  bool full() const { return count.load(std::memory_order_acquire) >= samples.size(); }
};

struct ToneCheck {
  std::size_t signal = 0;  // samples from the first to the last non-silent one
  double frequency = 0;    // from the zero crossings of the longest unbroken stretch
  std::size_t discontinuities = 0;
  std::vector<std::size_t> where;  // the first few, as sample indices
  std::size_t first = 0;           // index of the first non-silent sample
};

// A sine satisfies x[n] = 2cos(w)x[n-1] - x[n-2]; a lost, repeated or
// zero-filled stretch breaks that by far more than `tolerance`.
inline ToneCheck checkTone(const std::vector<float>& x, double expectedFrequency, double rate,
                           double tolerance = 0.02) {
  ToneCheck out;
  std::size_t first = 0, last = x.size();
  while (first < x.size() && std::fabs(x[first]) < 1e-4f) ++first;
  while (last > first && std::fabs(x[last - 1]) < 1e-4f) --last;
  if (last - first < 16) return out;
  out.signal = last - first;
  out.first = first;
  const double c = 2 * std::cos(2 * std::numbers::pi * expectedFrequency / rate);
  // The onset is no break: a resampler rings for a few samples as the tone starts.
  const std::size_t settled = std::min(last, first + 256);
  std::vector<std::size_t> breaks{settled};
  for (std::size_t i = settled + 2; i < last; ++i) {
    const double predicted = c * x[i - 1] - x[i - 2];
    if (std::fabs(predicted - x[i]) > tolerance) {
      ++out.discontinuities;
      if (out.where.size() < 8) out.where.push_back(i);
      breaks.push_back(i);
      i += 2;
    }
  }
  breaks.push_back(last);
  std::size_t a = first, b = first;
  for (std::size_t k = 1; k < breaks.size(); ++k)
    if (breaks[k] - breaks[k - 1] > b - a) {
      a = breaks[k - 1];
      b = breaks[k];
    }
  std::size_t crossings = 0, firstCross = 0, lastCross = 0;
  for (std::size_t i = a + 1; i < b; ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) {
      if (crossings == 0) firstCross = i;
      lastCross = i;
      ++crossings;
    }
  if (crossings > 1)
    out.frequency = (crossings - 1) / 2.0 * rate / static_cast<double>(lastCross - firstCross);
  return out;
}

// Samples of `a` that differ from `b` once `a` is aligned on `b` (by an exact
// match of a stretch of `a`'s signal); all of `a`'s signal when no alignment exists.
inline std::size_t differingSamples(const std::vector<float>& a, std::size_t aCount,
                                    const std::vector<float>& b, std::size_t bCount) {
  std::size_t start = 0;
  while (start < aCount && a[start] == 0.0f) ++start;
  const std::size_t probe = start + 2048, window = 2048;
  if (probe + window > aCount) return aCount;
  for (std::size_t j = 0; j + window <= bCount; ++j) {
    if (!std::equal(a.begin() + static_cast<std::ptrdiff_t>(probe),
                    a.begin() + static_cast<std::ptrdiff_t>(probe + window),
                    b.begin() + static_cast<std::ptrdiff_t>(j)))
      continue;
    const std::ptrdiff_t shift =
        static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(probe);
    std::size_t differ = 0;
    for (std::size_t i = start; i < aCount; ++i) {
      const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) + shift;
      if (k < 0 || k >= static_cast<std::ptrdiff_t>(bCount)) continue;
      if (a[i] != b[static_cast<std::size_t>(k)]) ++differ;
    }
    return differ;
  }
  return aCount;
}

inline const PipeWireNode* findNode(const SessionState& s, const std::string& name) {
  for (const auto& n : s.nodes)
    if (n.name == name) return &n;
  return nullptr;
}

}  // namespace platform::coreaudio::pipewire::testing
