// Tests of the TEN VAD facade over a scripted backend.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "TenVADKit/TenVAD.h"

namespace tenvad {
namespace {

// Checks how the facade turns a probability into a voiced flag and how its front end behaves after
// a rejected chunk, a backend error and a reset. The fake backend answers from a script and
// records each feature stack in a shared log; the facade takes ownership of the fake, so the test
// reads the log through its own shared pointer. Chunks are deterministic, so front ends in the
// same state give equal stacks.
struct FakeLog {
  std::vector<std::vector<float>> inputs;
  int resets = 0;
};

// Answers a scripted probability per call; can fail a chosen call.
class FakeInference final : public TenVADInferring {
 public:
  FakeInference(std::shared_ptr<FakeLog> log, std::vector<float> answers)
      : log_(std::move(log)), answers_(std::move(answers)) {}
  float infer(std::span<const float> features) override {
    // A logic_error is not a runtime_error, so a wrong feature count cannot pass for the scripted
    // backend failure.
    if (features.size() != 123) throw std::logic_error("feature count");
    const std::size_t index = log_->inputs.size();
    // Recorded before the scripted failure, so a failing call still takes up an index.
    log_->inputs.emplace_back(features.begin(), features.end());
    if (failAt && *failAt == index) throw std::runtime_error("backend failure");
    return answers_[index % answers_.size()];
  }
  void reset() override { log_->resets += 1; }
  std::optional<std::size_t> failAt;

 private:
  std::shared_ptr<FakeLog> log_;
  std::vector<float> answers_;
};

std::vector<std::int16_t> chunk(int seed) {
  // Samples stay within -1000 to 1000; sample 0 is -1000 for seed 0 and -23 for seed 1.
  std::vector<std::int16_t> c(256);
  for (int i = 0; i < 256; ++i)
    c[i] = static_cast<std::int16_t>(((i * 131 + seed * 977) % 2001) - 1000);
  return c;
}

TEST(TenVAD, ThresholdIsStrictAndTheStackIsInferred) {
  auto log = std::make_shared<FakeLog>();
  TenVAD vad(std::make_unique<FakeInference>(log, std::vector<float>{0.5f, 0.50001f, 0.2f}), 0.5f);
  EXPECT_EQ(TenVADKitVersion::version, "0.0.1");
  const TenVADResult equal = vad.process(chunk(1));
  EXPECT_EQ(equal.probability, 0.5f);
  EXPECT_FALSE(equal.voiced);
  ASSERT_TRUE(equal.stackedFeature.has_value());
  EXPECT_EQ(*equal.stackedFeature, log->inputs[0]);
  EXPECT_TRUE(vad.process(chunk(2)).voiced);
  EXPECT_FALSE(vad.process(chunk(3)).voiced);
}

TEST(TenVAD, BadChunkChangesNoStateAndResetReachesBoth) {
  auto logA = std::make_shared<FakeLog>();
  auto logB = std::make_shared<FakeLog>();
  TenVAD clean(std::make_unique<FakeInference>(logA, std::vector<float>{0.3f}), 0.5f);
  TenVAD faulty(std::make_unique<FakeInference>(logB, std::vector<float>{0.3f}), 0.5f);
  for (int i = 0; i < 4; ++i) {
    if (i == 2) {
      // If any of these samples stayed buffered, the later stacks in the two logs would differ.
      std::vector<std::int16_t> bad(300, 5);
      EXPECT_THROW(faulty.process(bad), TenVADPreprocessorError);
      EXPECT_EQ(logB->inputs.size(), 2u);
    }
    clean.process(chunk(i));
    faulty.process(chunk(i));
  }
  EXPECT_EQ(logA->inputs, logB->inputs);

  // A backend error passes through; reset returns the front end to its start.
  auto logC = std::make_shared<FakeLog>();
  auto fake = std::make_unique<FakeInference>(logC, std::vector<float>{0.9f});
  // Set before the move, while the test still holds the fake; index 1 is the second call.
  fake->failAt = 1;
  TenVAD failing(std::move(fake), 0.5f);
  failing.process(chunk(0));
  EXPECT_THROW(failing.process(chunk(1)), std::runtime_error);
  failing.reset();
  EXPECT_EQ(logC->resets, 1);
  failing.process(chunk(0));
  // Index 2, since the failed call was logged as index 1.
  EXPECT_EQ(logC->inputs[2], logC->inputs[0]);
}

}  // namespace
}  // namespace tenvad
