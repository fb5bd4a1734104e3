// veyra: denoises a WAV file with one of the system's engines and reports the
// cost per hop.
//
//   veyra denoise [--engine NAME] <input.wav> <output.wav>
//   veyra engines
//
// The input must be 48 kHz; several channels are mixed down to mono. The
// output is 32-bit float mono at 48 kHz, exactly as long as the input and
// aligned with it sample for sample.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchCommand.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "SonarelRNNoise/RNNoiseEngine.h"
#include "VeyraAudioPipeline/ModelAvailability.h"
#ifdef VEYRA_HAVE_FASTENHANCER
#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#endif
#ifdef VEYRA_HAVE_DFN
#include "SonarelDFN/StreamingDenoiser.h"
#endif

namespace {

using EngineFactory = std::function<std::unique_ptr<sonarel::core::StreamingEnhancer>()>;

// The engines whose model is installed with this build, by command name (the
// same check the application's engine lists make).
std::map<std::string, EngineFactory> engineFactories() {
  using veyra::pipeline::PipelineEngine;
  std::map<std::string, EngineFactory> f;
  const auto add = [&f](const char* name, const PipelineEngine& engine, EngineFactory factory) {
    if (veyra::pipeline::isModelInstalled(engine)) f[name] = std::move(factory);
  };
  add("rnnoise", PipelineEngine::rnnoise(),
      [] { return std::make_unique<sonarel::rnnoise::RNNoiseEngine>(); });
#ifdef VEYRA_HAVE_FASTENHANCER
  namespace fe = sonarel::fastenhancer;
  const std::pair<const char*, fe::FastEnhancerVariant> sizes[] = {
      {"fe-tiny", fe::FastEnhancerVariant::tiny},
      {"fe-base", fe::FastEnhancerVariant::base},
      {"fe-small", fe::FastEnhancerVariant::small}};
  for (const auto& [name, variant] : sizes) {
    add(name, PipelineEngine::fastEnhancer(variant), [variant] {
      return fe::FastEnhancerEngine::createBlocking({variant, sonarel::core::ComputeBackend::cpu});
    });
  }
#endif
#ifdef VEYRA_HAVE_DFN
  for (const auto& [name, backend] : {std::pair{"dfn-cpu", sonarel::core::ComputeBackend::cpu},
                                      std::pair{"dfn-ane", sonarel::core::ComputeBackend::ane}}) {
    const auto engine = PipelineEngine::dfn(sonarel::dfn::ModelVariant::standard, backend);
    add(name, engine, [backend = backend]() -> std::unique_ptr<sonarel::core::StreamingEnhancer> {
      auto config = sonarel::dfn::StreamingDenoiser::Config::defaults;
      config.backend = backend;
      auto shared = sonarel::dfn::StreamingDenoiser::createSynchronously(config);
      // The command owns the denoiser for its whole run.
      struct Holder final : sonarel::core::StreamingEnhancer {
        std::shared_ptr<sonarel::dfn::StreamingDenoiser> d;
        sonarel::core::NCModelContract ncModelContract() const override {
          return d->ncModelContract();
        }
        sonarel::core::NCStreamContract streamContract() const override {
          return d->streamContract();
        }
        std::int64_t sampleRate() const override { return d->sampleRate(); }
        std::int64_t hopSize() const override { return d->hopSize(); }
        std::int64_t latencySamples() const override { return d->latencySamples(); }
        std::vector<float> process(std::span<const float> s) override { return d->process(s); }
        std::vector<float> flush() override { return d->flush(); }
        void reset() override { d->reset(); }
      };
      auto holder = std::make_unique<Holder>();
      holder->d = std::move(shared);
      return holder;
    });
  }
#endif
  return f;
}

struct Audio {
  std::vector<float> samples;
  int rate = 0;
};

// A WAV file whose data chunk announces more audio than the file holds was
// cut short (an interrupted copy or recording); reading it would silently
// clean only the part that arrived. Answers what is missing, or nothing for a
// whole file, a file of another kind, or a length left open (0 or all ones,
// as streaming writers leave it).
std::optional<std::string> wavTruncation(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char riff[12];
  if (!in.read(riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto fileSize = static_cast<std::uint64_t>(in.tellg());
  std::uint64_t at = 12;
  while (at + 8 <= fileSize) {
    in.seekg(static_cast<std::streamoff>(at));
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return std::nullopt;
    const std::uint32_t size =
        chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<std::uint32_t>(chunk[7]) << 24;
    if (std::memcmp(chunk, "data", 4) == 0) {
      const std::uint64_t holds = fileSize - (at + 8);
      if (size == 0 || size == 0xFFFFFFFFu || size <= holds) return std::nullopt;
      return "its header announces " + std::to_string(size) + " bytes of audio, the file holds " +
             std::to_string(holds);
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

Audio readMono(const std::string& path) {
  if (const auto missing = wavTruncation(path))
    throw std::runtime_error(path + " is truncated: " + *missing);
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr)
    throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                 static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  if (got != info.frames)
    throw std::runtime_error("cannot read " + path + ": it ends after " + std::to_string(got) +
                             " of " + std::to_string(info.frames) + " frames");
  if (got == 0) throw std::runtime_error(path + " holds no audio");
  Audio audio{std::vector<float>(static_cast<std::size_t>(got)), info.samplerate};
  for (sf_count_t i = 0; i < got; ++i) {
    float sum = 0;
    for (int c = 0; c < info.channels; ++c)
      sum += interleaved[static_cast<std::size_t>(i * info.channels + c)];
    audio.samples[static_cast<std::size_t>(i)] = sum / static_cast<float>(info.channels);
  }
  return audio;
}

void writeMono(const std::string& path, const std::vector<float>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  const std::string partial = path + ".partial";
  SNDFILE* file = sf_open(partial.c_str(), SFM_WRITE, &info);
  if (file == nullptr)
    throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  const sf_count_t wrote =
      sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  if (wrote != static_cast<sf_count_t>(samples.size()) ||
      std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

// How many samples the engine's output stream lags behind its input stream.
// This is not the declared latency, which also counts the samples an engine
// holds back before its first output: DeepFilterNet (with its delay
// compensation, as built here) returns nothing until its first batch has run
// and then starts at input sample 0; FastEnhancer's first hop of output is the
// overlap-add of the hop before the stream began; RNNoise returns each frame
// one frame late.
std::size_t streamLag(const std::string& engineName,
                      const sonarel::core::StreamingEnhancer& engine) {
  if (engineName.rfind("dfn-", 0) == 0) return 0;
  if (engineName.rfind("fe-", 0) == 0) return static_cast<std::size_t>(engine.hopSize());
  return static_cast<std::size_t>(std::max<std::int64_t>(engine.latencySamples(), 0));
}

int usage() {
  std::fprintf(stderr,
               "usage: veyra denoise [--engine NAME] <input.wav> <output.wav>\n"
               "       veyra engines\n");
  veyra::cli::printBenchUsage(stderr);
  return 2;
}

int denoise(int argc, char** argv) {
  const auto factories = engineFactories();
  std::string engineName = factories.count("fe-small") ? "fe-small" : "rnnoise";
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      engineName = argv[++i];
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.size() != 2) return usage();
  const auto factory = factories.find(engineName);
  if (factory == factories.end()) {
    std::fprintf(stderr, "veyra: unknown engine '%s' (see 'veyra engines')\n", engineName.c_str());
    return 2;
  }

  const Audio input = readMono(files[0]);
  if (input.rate != 48000) {
    std::fprintf(
        stderr, "veyra: %s is %d Hz; the engines take 48000 Hz (convert it first, e.g. with sox)\n",
        files[0].c_str(), input.rate);
    return 1;
  }
  auto engine = factory->second();
  const std::size_t hop = 480;  // the host's hop, as the real-time pipeline feeds engines
  const std::size_t lag = streamLag(engineName, *engine);
  std::vector<float> output;
  output.reserve(input.samples.size() + lag + 8192);
  std::vector<double> hopSeconds;
  for (std::size_t at = 0; at < input.samples.size(); at += hop) {
    const std::size_t n = std::min(hop, input.samples.size() - at);
    const auto start = std::chrono::steady_clock::now();
    const auto out = engine->process(std::span<const float>(input.samples).subspan(at, n));
    hopSeconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    output.insert(output.end(), out.begin(), out.end());
  }
  // Silence after the input pushes its last `lag` samples through the engine.
  const std::vector<float> silence(hop, 0.0f);
  for (std::size_t fed = 0; fed < lag; fed += hop) {
    const auto out =
        engine->process(std::span<const float>(silence).first(std::min(hop, lag - fed)));
    output.insert(output.end(), out.begin(), out.end());
  }
  const auto tail = engine->flush();
  output.insert(output.end(), tail.begin(), tail.end());

  // Output sample i + lag is the enhanced input sample i.
  std::vector<float> aligned(input.samples.size(), 0.0f);
  for (std::size_t i = 0; i < aligned.size() && i + lag < output.size(); ++i)
    aligned[i] = output[i + lag];
  writeMono(files[1], aligned, 48000);

  double total = 0, worst = 0;
  for (double s : hopSeconds) total += s, worst = std::max(worst, s);
  const double mean = hopSeconds.empty() ? 0 : total / static_cast<double>(hopSeconds.size());
  std::printf(
      "engine %s: %zu hops of 10 ms, mean %.3f ms per hop (real-time factor %.3f), worst %.3f ms\n",
      engineName.c_str(), hopSeconds.size(), mean * 1e3, mean / 0.010, worst * 1e3);
  std::printf("wrote %s (%.2f s, aligned with the input)\n", files[1].c_str(),
              static_cast<double>(aligned.size()) / 48000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && std::strcmp(argv[1], "denoise") == 0) return denoise(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "bench") == 0)
      return veyra::cli::bench(argc - 2, argv + 2);
    if (argc == 2 && std::strcmp(argv[1], "engines") == 0) {
      for (const auto& [name, factory] : engineFactories()) std::printf("%s\n", name.c_str());
      return 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veyra: %s\n", e.what());
    return 1;
  }
}
