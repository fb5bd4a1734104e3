// A scripted voice-activity engine that records every chunk.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "SonarelVAD/VADPredicting.h"

namespace sonarel::vad::testing {

// Records every call; answers with a scripted probability per call index.
struct FakeLog {
  // Copies, not spans, so a test can inspect the samples after the caller has reused its buffer.
  std::vector<std::vector<float>> chunks;
  int resets = 0;
};

class FakeVADEngine final : public VADPredicting {
 public:
  using Script = std::function<float(size_t callIndex, std::span<const float> chunk)>;

  FakeVADEngine(VADModelVariant v, std::shared_ptr<FakeLog> log, Script script)
      : variant_(v), log_(std::move(log)), script_(std::move(script)) {}

  VADModelVariant variant() const override { return variant_; }
  float predict(std::span<const float> chunk) override {
    // Checked before recording: a chunk of the wrong size leaves no entry and uses up no call
    // index.
    if (static_cast<int64_t>(chunk.size()) != chunkSamples(variant_))
      throw std::logic_error("bad chunk size");
    // The index is the log's length before this chunk is added, so the first call is 0. reset()
    // does not restart it.
    const size_t index = log_->chunks.size();
    log_->chunks.emplace_back(chunk.begin(), chunk.end());
    // The failing call is already in the log, so the next one gets index + 1 and reaches the
    // script again.
    if (failAt && index == *failAt) throw std::runtime_error("engine failure");
    return script_(index, chunk);
  }
  void reset() noexcept override { log_->resets += 1; }

  std::optional<size_t> failAt;

 private:
  VADModelVariant variant_;
  // Shared with the test, which can still read the log after handing the engine over.
  std::shared_ptr<FakeLog> log_;
  Script script_;
};

inline std::unique_ptr<FakeVADEngine> makeFake(VADModelVariant v, std::shared_ptr<FakeLog> log,
                                               float constant) {
  return std::make_unique<FakeVADEngine>(
      v, std::move(log), [constant](size_t, std::span<const float>) { return constant; });
}

}  // namespace sonarel::vad::testing
