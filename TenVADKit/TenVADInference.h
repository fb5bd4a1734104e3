#pragma once
// The three inference backends of TEN VAD: a stateless model whose recurrent state
// travels through explicit tensors, a stateful model that keeps it inside the
// runtime, and the stateful model compiled to a graph over caller-owned buffers.
//
// Model contract (resources of the "Sonarel_TenVADKit" bundle):
//   "TenVAD.mlmodelc"        inputs "input_1" [1,3,41], "input_2", "input_3", "input_6",
//                            "input_7" [1,64] (fp32); outputs "output_1" (probability,
//                            last element), "output_2", "output_3", "output_6", "output_7" [1,64]
//   "TenVAD_state.mlmodelc"  input "features" [1,3,41] fp32, output "prob" (last element),
//                            four states; as a graph exactly six arguments: 0 prob (4 bytes),
//                            1 features (492 bytes), 2 layer 1 cell, 3 layer 1 hidden,
//                            4 layer 2 cell, 5 layer 2 hidden (128 bytes each).
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "TenVADKit/TenVAD.h"
#include "platform/bnns/Graph.h"
#include "platform/coreml/Model.h"
#include "platform/foundation/Bundle.h"

namespace tenvad {

inline constexpr std::string_view kTenVADBundleName = "Sonarel_TenVADKit";

// The module's resource bundle (an empty path when it cannot be found).
platform::foundation::Bundle tenVADBundle();

// The compiled stateful model the engine runs, or nothing when the bundle
// holds none (no trained TEN VAD model is distributed with this build).
std::optional<std::filesystem::path> stateModelURL(const platform::foundation::Bundle& bundle);

// Errors of the two Core ML backends.
class TenVADModelInferenceError final : public std::exception {
 public:
  enum class Kind { predictionFailed, modelResourceMissing, unexpectedOutputShape };
  static TenVADModelInferenceError predictionFailed(std::string underlying);
  static TenVADModelInferenceError modelResourceMissing();
  static TenVADModelInferenceError unexpectedOutputShape();

  Kind kind() const noexcept { return kind_; }
  const std::string& underlying() const noexcept { return underlying_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  TenVADModelInferenceError(Kind kind, std::string underlying, std::string text);
  Kind kind_;
  std::string underlying_;
  std::string text_;
};

class TenVADInference final : public TenVADInferring {
 public:
  using InferenceError = TenVADModelInferenceError;
  TenVADInference();
  explicit TenVADInference(const platform::foundation::Bundle& bundle);
  ~TenVADInference() override;

  float infer(std::span<const float> features) override;
  void reset() override;
  bool inputIsA() const noexcept { return inputIsA_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool inputIsA_ = true;
};

class TenVADInferenceMLState final : public TenVADInferring {
 public:
  using InferenceError = TenVADModelInferenceError;
  TenVADInferenceMLState();
  explicit TenVADInferenceMLState(const platform::foundation::Bundle& bundle);
  ~TenVADInferenceMLState() override;

  float infer(std::span<const float> features) override;
  void reset() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TenVADGraphInferenceError final : public std::exception {
 public:
  enum class Kind {
    argumentTypeSetFailed,
    argumentLayoutMismatch,
    executeFailed,
    modelResourceMissing,
    compileFailed,
    contextCreationFailed,
    workspaceQueryFailed,
    workspaceAllocationFailed,
  };
  static TenVADGraphInferenceError argumentTypeSetFailed(std::int32_t rc);
  static TenVADGraphInferenceError argumentLayoutMismatch(std::int64_t expected, std::int64_t got);
  static TenVADGraphInferenceError executeFailed(std::int32_t rc);
  static TenVADGraphInferenceError simple(Kind kind);

  Kind kind() const noexcept { return kind_; }
  std::int32_t rc() const noexcept { return rc_; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t got() const noexcept { return got_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  TenVADGraphInferenceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::int32_t rc_ = 0;
  std::int64_t expected_ = 0;
  std::int64_t got_ = 0;
  std::string text_;
};

class TenVADInferenceBNNSGraph final : public TenVADInferring {
 public:
  using InferenceError = TenVADGraphInferenceError;
  TenVADInferenceBNNSGraph();
  explicit TenVADInferenceBNNSGraph(const platform::foundation::Bundle& bundle);
  ~TenVADInferenceBNNSGraph() override;
  TenVADInferenceBNNSGraph(const TenVADInferenceBNNSGraph&) = delete;
  TenVADInferenceBNNSGraph& operator=(const TenVADInferenceBNNSGraph&) = delete;

  // Copies the features, executes the graph; allocates nothing.
  float infer(std::span<const float> features) override;
  void reset() override;
  std::size_t workspaceSize() const noexcept { return workspaceSize_; }

 private:
  std::shared_ptr<const platform::bnns::CompiledGraph> graph_;
  std::unique_ptr<platform::bnns::Context> context_;
  using Memory = std::unique_ptr<void, void (*)(void*)>;
  Memory workspace_{nullptr, &std::free};
  std::size_t workspaceSize_ = 0;
  Memory probBuf_{nullptr, &std::free};
  Memory featuresBuf_{nullptr, &std::free};
  Memory lstm1cBuf_{nullptr, &std::free};
  Memory lstm1hBuf_{nullptr, &std::free};
  Memory lstm2cBuf_{nullptr, &std::free};
  Memory lstm2hBuf_{nullptr, &std::free};
};

// The backend named by `backend`, from the module's bundle.
std::unique_ptr<TenVADInferring> makeTenVADInference(TenVADBackend backend);

}  // namespace tenvad
