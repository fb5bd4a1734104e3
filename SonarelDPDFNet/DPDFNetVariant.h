// The three DPDFNet variants with their resources, state schemas and contracts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/NCContracts.h"

namespace platform::foundation {
class Bundle;
}

namespace sonarel::dpdfnet {

/// The three trained DPDFNet models. Raw values equal the case names.
enum class DPDFNetVariant : std::uint8_t {
  dpdfnet2_48khz_hr,
  dpdfnet8_48khz_hr,
  dpdfnet4,
};

inline constexpr std::array<DPDFNetVariant, 3> kDPDFNetVariantAllCases{
    DPDFNetVariant::dpdfnet2_48khz_hr, DPDFNetVariant::dpdfnet8_48khz_hr, DPDFNetVariant::dpdfnet4};

std::string_view rawValue(DPDFNetVariant variant) noexcept;
std::optional<DPDFNetVariant> DPDFNetVariantFromRawValue(std::string_view text) noexcept;

/// One named slice [start, end) of the flat state vector.
struct DPDFNetStateSegment {
  std::string name;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t size = 0;

  /// The model output that returns the slice's next contents: "df_state_out"
  /// for "df_op", otherwise name + "_state_out".
  std::string outputName() const;

  friend bool operator==(const DPDFNetStateSegment&, const DPDFNetStateSegment&) = default;
};

/// Everything the other DPDFNet components derive from a variant.
struct DPDFNetVariantSchema {
  std::string modelProfile;
  std::int64_t sampleRate = 0;
  std::int64_t fftSize = 0;
  std::int64_t hopSize = 0;
  std::int64_t freqBins = 0;
  std::int64_t stateSize = 0;
  std::vector<std::string> inputNames;
  std::vector<DPDFNetStateSegment> stateSegmentOutputs;

  /// Builds a schema; stops the process when the segments do not end at
  /// `stateSize` (a programming error).
  DPDFNetVariantSchema(std::string modelProfile, std::int64_t sampleRate, std::int64_t fftSize,
                       std::int64_t hopSize, std::int64_t freqBins, std::int64_t stateSize,
                       std::vector<std::string> inputNames,
                       std::vector<DPDFNetStateSegment> stateSegmentOutputs);

  /// Pairs names and sizes in order, each segment starting where the previous ended.
  static std::vector<DPDFNetStateSegment> makeStateSegments(const std::vector<std::string>& names,
                                                            const std::vector<std::int64_t>& sizes,
                                                            std::int64_t offset = 0);

  /// [1, 1, freqBins, 2]: one frame of the one-sided spectrum ("spec", "spec_e").
  std::vector<std::int64_t> specShape() const { return {1, 1, freqBins, 2}; }
  /// [stateSize].
  std::vector<std::int64_t> stateShape() const { return {stateSize}; }
  /// "spec_e" followed by every segment's output name.
  std::vector<std::string> outputNames() const;

  friend bool operator==(const DPDFNetVariantSchema&, const DPDFNetVariantSchema&) = default;
};

/// The seven state segment names, in layout order.
const std::array<std::string_view, 7>& dpdfnetStateSegmentNames() noexcept;

DPDFNetVariantSchema schema(DPDFNetVariant variant);
std::string resourceName(DPDFNetVariant variant);
std::string displayName(DPDFNetVariant variant);
std::string summary(DPDFNetVariant variant);
bool isNative48kHz(DPDFNetVariant variant);
std::set<core::ComputeBackend> supportedBackends(DPDFNetVariant variant);
/// Throws `invalidConfiguration` with the shared message when the variant
/// cannot run on `backend`.
void validateBackend(DPDFNetVariant variant, core::ComputeBackend backend);
core::NCModelContract ncModelContract(DPDFNetVariant variant);
core::NCStreamContract streamContract(DPDFNetVariant variant);
/// "<resource name>.mlmodelc" in the DPDFNet resource bundle, or nothing.
std::optional<std::filesystem::path> modelURL(DPDFNetVariant variant);

/// The DPDFNet library's resource bundle ("Sonarel_SonarelDPDFNet.bundle").
/// The bundle shipped beside the executable unless a test replaced it.
std::shared_ptr<const platform::foundation::Bundle> dpdfnetResourceBundle();
/// Replaces the resource bundle for tests; nothing goes back to the shipped one.
void setDPDFNetResourceBundleForTesting(std::optional<std::filesystem::path> bundleDirectory);

/// Process-wide state layout helpers.
namespace DPDFNetState {
/// The segments of `dpdfnet2_48khz_hr`, computed once.
const std::vector<DPDFNetStateSegment>& defaultSegments();
std::vector<DPDFNetStateSegment> segments(DPDFNetVariant variant);
}  // namespace DPDFNetState

/// Adapts a variant to the contract interfaces.
class DPDFNetVariantContracts final : public core::NCStreamingContractProviding {
 public:
  explicit DPDFNetVariantContracts(DPDFNetVariant variant) : variant_(variant) {}
  core::NCModelContract ncModelContract() const override {
    return dpdfnet::ncModelContract(variant_);
  }
  core::NCStreamContract streamContract() const override {
    return dpdfnet::streamContract(variant_);
  }

 private:
  DPDFNetVariant variant_;
};

}  // namespace sonarel::dpdfnet
