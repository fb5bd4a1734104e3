// The DeepFilterNet variants with their resources, model contracts and framing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelDFN/DFConstants.h"
#include "SonarelCore/NCContracts.h"

namespace platform::foundation {
class Bundle;
}

namespace sonarel::dfn {

/// The framing a DeepFilterNet model engine reports to the streaming pipeline.
struct CoreMLModelContract {
  std::int64_t batchFrames = DFConstants::batchFrames;
  bool hasSpecsInput = false;
  std::int64_t convLookahead = DFConstants::convLookahead;
  std::int64_t dfLookahead = DFConstants::dfLookahead;

  core::NCModelContract ncModelContract() const;
  friend bool operator==(const CoreMLModelContract&, const CoreMLModelContract&) = default;
};

/// The DeepFilterNet3 models the engine can run. The raw value is the case name.
enum class ModelVariant : std::uint8_t {
  standard,
  enhanced,
  v2b,
  v2b_n4,
  v2b_n4_4bit,
  v2b_n1,
  v3_bt,
  v3_bt_n4,
  v3_bt_n1,
  v3_bt_full_n4,
};

inline constexpr std::array<ModelVariant, 10> kModelVariantAllCases{
    ModelVariant::standard,     ModelVariant::enhanced,    ModelVariant::v2b,
    ModelVariant::v2b_n4,       ModelVariant::v2b_n4_4bit, ModelVariant::v2b_n1,
    ModelVariant::v3_bt,        ModelVariant::v3_bt_n4,    ModelVariant::v3_bt_n1,
    ModelVariant::v3_bt_full_n4};

std::string_view rawValue(ModelVariant variant) noexcept;
std::optional<ModelVariant> ModelVariantFromRawValue(std::string_view text) noexcept;

struct ModelVariantTraits {
  static constexpr const std::array<ModelVariant, 10>& allCases = kModelVariantAllCases;
  static std::optional<ModelVariant> fromRawValue(std::string_view text) noexcept {
    return ModelVariantFromRawValue(text);
  }
};

/// Name of the compiled model in the resource bundle (without extension).
std::string_view resourceName(ModelVariant variant) noexcept;
std::string_view displayName(ModelVariant variant) noexcept;
/// Frames per inference call: 10, 4 or 1.
std::int64_t framesPerCall(ModelVariant variant) noexcept;
bool requiresSpecsInput(ModelVariant variant) noexcept;
bool supportsNeuralEngine(ModelVariant variant) noexcept;
bool isExperimental(ModelVariant variant) noexcept;
std::set<core::ComputeBackend> supportedBackends(ModelVariant variant);
CoreMLModelContract coreMLContract(ModelVariant variant) noexcept;
core::NCModelContract ncModelContract(ModelVariant variant) noexcept;
/// "<resource name>.mlmodelc" in the DeepFilterNet resource bundle, or nothing.
std::optional<std::filesystem::path> modelURL(ModelVariant variant);
/// Throws `invalidConfiguration` when the variant cannot run on `backend`.
void validateBackend(ModelVariant variant, core::ComputeBackend backend);

/// The DeepFilterNet library's resource bundle ("Sonarel_SonarelDFN.bundle").
const platform::foundation::Bundle& dfnResourceBundle();

/// Reader of the small float tables shipped beside the models.
struct BinaryResource {
  using Table = std::pair<std::vector<std::int64_t>, std::vector<float>>;
  /// Loads "<name>.bin" from `bundle` (the DeepFilterNet bundle when null).
  static Table load(std::string_view name, const platform::foundation::Bundle* bundle = nullptr);
  /// Parses the bytes of a table file; `name` only labels errors.
  static Table parse(std::string_view name, std::span<const std::byte> bytes);
};

/// Loads "erb_inv_fb" and checks that it is 32 × 481.
std::vector<float> loadERBInverseFilterbank(const platform::foundation::Bundle* bundle = nullptr);

}  // namespace sonarel::dfn
