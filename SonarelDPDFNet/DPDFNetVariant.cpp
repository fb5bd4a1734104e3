// The DPDFNet variants: raw values, resources and state schemas.
#include "SonarelDPDFNet/DPDFNetVariant.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "SonarelCore/BackendSupport.h"
#include "platform/foundation/Bundle.h"

namespace sonarel::dpdfnet {

namespace {

// One variant's constants. The sizes in segmentSizes follow the order of
// dpdfnetStateSegmentNames() and must add up to stateSize, or building the schema aborts. In each
// row freqBins is fftSize / 2 + 1, for example 960 / 2 + 1 = 481, and the hop is half the FFT
// size.
struct VariantRow {
  std::string_view raw;
  std::int64_t sampleRate;
  std::int64_t fftSize;
  std::int64_t hopSize;
  std::int64_t freqBins;
  std::int64_t stateSize;
  std::string_view resourceName;
  std::string_view displayName;
  std::array<std::int64_t, 7> segmentSizes;
};

// The table is static, so the returned reference and the string views in it stay valid after the
// call.
const VariantRow& row(DPDFNetVariant variant) noexcept {
  static const std::array<VariantRow, 3> rows{{
      {"dpdfnet2_48khz_hr",
       48000,
       960,
       480,
       481,
       56436,
       "DPDFNet2_48khz_hr",
       "DPDFNet2 48 kHz HR",
       {481, 96, 13539, 512, 31232, 2886, 7690}},
      {"dpdfnet8_48khz_hr",
       48000,
       960,
       480,
       481,
       90228,
       "DPDFNet8_48khz_hr",
       "DPDFNet8 48 kHz HR",
       {481, 96, 47331, 512, 31232, 2886, 7690}},
      {"dpdfnet4",
       16000,
       320,
       160,
       161,
       52592,
       "DPDFNet4",
       "DPDFNet4 16 kHz",
       {32, 96, 15264, 512, 31232, 966, 4490}},
  }};
  // The enum's numeric value is the index and is not range checked, so the rows must stay in the
  // order of the enumerators.
  return rows[static_cast<std::size_t>(variant)];
}

// A function-local static is built on first use, and the language makes that safe across threads.
std::mutex& bundleMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out the shared slot itself, so callers must hold bundleMutex() for as long as they use the
// reference.
std::shared_ptr<const platform::foundation::Bundle>& bundleSlot() {
  static std::shared_ptr<const platform::foundation::Bundle> slot;
  return slot;
}

}  // namespace

std::string_view rawValue(DPDFNetVariant variant) noexcept { return row(variant).raw; }

// Exact, case-sensitive match against the table. Unknown or empty text gives nullopt.
std::optional<DPDFNetVariant> DPDFNetVariantFromRawValue(std::string_view text) noexcept {
  for (DPDFNetVariant variant : kDPDFNetVariantAllCases) {
    if (rawValue(variant) == text) return variant;
  }
  return std::nullopt;
}

// "df_op" loses its "op" and becomes "df_state_out", while "erb_norm" simply becomes
// "erb_norm_state_out". These must match the model's output names.
std::string DPDFNetStateSegment::outputName() const {
  if (name == "df_op") return "df_state_out";
  return name + "_state_out";
}

// Takes over the values and then checks that the segments end exactly at stateSize, so a mistyped
// table entry stops the process at once.
DPDFNetVariantSchema::DPDFNetVariantSchema(std::string modelProfile_, std::int64_t sampleRate_,
                                           std::int64_t fftSize_, std::int64_t hopSize_,
                                           std::int64_t freqBins_, std::int64_t stateSize_,
                                           std::vector<std::string> inputNames_,
                                           std::vector<DPDFNetStateSegment> stateSegmentOutputs_)
    : modelProfile(std::move(modelProfile_)),
      sampleRate(sampleRate_),
      fftSize(fftSize_),
      hopSize(hopSize_),
      freqBins(freqBins_),
      stateSize(stateSize_),
      inputNames(std::move(inputNames_)),
      stateSegmentOutputs(std::move(stateSegmentOutputs_)) {
  // Only the last end is compared; gaps or overlaps between earlier segments are not looked for.
  // An empty list counts as ending at 0, so it passes only with a stateSize of 0.
  const std::int64_t lastEnd = stateSegmentOutputs.empty() ? 0 : stateSegmentOutputs.back().end;
  if (lastEnd != stateSize) {
    std::fprintf(stderr, "DPDFNet schema %s: state segments end at %lld, expected %lld\n",
                 modelProfile.c_str(), static_cast<long long>(lastEnd),
                 static_cast<long long>(stateSize));
    std::abort();
  }
}

// Lays the segments end to end as half-open ranges by keeping a running offset. From offset 0,
// sizes 481, 96 and 13539 give [0, 481), [481, 577) and [577, 14116). If the lists differ in
// length, the surplus entries are ignored.
std::vector<DPDFNetStateSegment> DPDFNetVariantSchema::makeStateSegments(
    const std::vector<std::string>& names, const std::vector<std::int64_t>& sizes,
    std::int64_t offset) {
  std::vector<DPDFNetStateSegment> segments;
  const std::size_t count = std::min(names.size(), sizes.size());
  segments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    segments.push_back({names[i], offset, offset + sizes[i], sizes[i]});
    offset += sizes[i];
  }
  return segments;
}

// The spectrum comes first, then the states in segment order, so seven segments give eight names.
std::vector<std::string> DPDFNetVariantSchema::outputNames() const {
  std::vector<std::string> names{"spec_e"};
  for (const DPDFNetStateSegment& segment : stateSegmentOutputs)
    names.push_back(segment.outputName());
  return names;
}

// The order fixes where each segment lies in the flat state. Changing it without changing every
// row's segmentSizes would give names the wrong ranges, and the total would still add up.
const std::array<std::string_view, 7>& dpdfnetStateSegmentNames() noexcept {
  static constexpr std::array<std::string_view, 7> names{"erb_norm", "spec_norm", "enc",  "erb_dec",
                                                         "df_dec",   "mask",      "df_op"};
  return names;
}

// Builds a new schema with its own strings and vectors on each call, and runs the constructor's
// size check each time.
DPDFNetVariantSchema schema(DPDFNetVariant variant) {
  const VariantRow& r = row(variant);
  std::vector<std::string> names(dpdfnetStateSegmentNames().begin(),
                                 dpdfnetStateSegmentNames().end());
  std::vector<std::int64_t> sizes(r.segmentSizes.begin(), r.segmentSizes.end());
  return DPDFNetVariantSchema(std::string(r.raw), r.sampleRate, r.fftSize, r.hopSize, r.freqBins,
                              r.stateSize, {"spec", "state_in"},
                              DPDFNetVariantSchema::makeStateSegments(names, sizes, 0));
}

std::string resourceName(DPDFNetVariant variant) { return std::string(row(variant).resourceName); }
std::string displayName(DPDFNetVariant variant) { return std::string(row(variant).displayName); }

std::string summary(DPDFNetVariant variant) {
  if (variant == DPDFNetVariant::dpdfnet4) {
    return "Native 16 kHz / 160-hop. As of 1.14.0, drive via `AsyncDPDFNetEnhancer.create(config: "
           ".init(variant: .dpdfnet4), hostSampleRate: 48000)` for transparent 48\u219416 "
           "adaptation, or "
           "feed native 16 kHz with `hostSampleRate: nil`.";
  }
  return "Native 48 kHz / 480-hop. Drop-in for canonical Sonrl pipelines.";
}

bool isNative48kHz(DPDFNetVariant variant) { return row(variant).sampleRate == 48000; }

// The variant is ignored: each one accepts every listed backend.
std::set<core::ComputeBackend> supportedBackends(DPDFNetVariant) {
  return {core::kComputeBackendAllCases.begin(), core::kComputeBackendAllCases.end()};
}

// Returns silently when the backend is supported. Otherwise the error carries the supported
// backends in the set's sorted order.
void validateBackend(DPDFNetVariant variant, core::ComputeBackend backend) {
  const std::set<core::ComputeBackend> supported = supportedBackends(variant);
  if (supported.count(backend) != 0) return;
  const std::vector<core::ComputeBackend> list(supported.begin(), supported.end());
  throw core::unsupportedBackendError("DPDFNetVariant", rawValue(variant), backend, list);
}

// The hop goes before the FFT size here, the reverse of VariantRow. Both are plain integers, so a
// swap would compile unnoticed.
core::NCModelContract ncModelContract(DPDFNetVariant variant) {
  const VariantRow& r = row(variant);
  return {r.sampleRate,
          r.hopSize,
          r.fftSize,
          1,
          0,
          0,
          core::NCRuntimeKind::coreML,
          core::NCInputLayout::spectrum};
}

core::NCStreamContract streamContract(DPDFNetVariant variant) {
  const VariantRow& r = row(variant);
  return {r.sampleRate, r.hopSize, r.fftSize, true, true};
}

// Finds the bundle on first use and caches it under the lock. Callers get their own shared
// pointer, so a bundle stays alive for them even if the slot is replaced later.
std::shared_ptr<const platform::foundation::Bundle> dpdfnetResourceBundle() {
  std::lock_guard<std::mutex> lock(bundleMutex());
  std::shared_ptr<const platform::foundation::Bundle>& slot = bundleSlot();
  if (!slot) {
    constexpr std::string_view name = "Sonarel_SonarelDPDFNet.bundle";
    if (auto found = platform::foundation::Bundle::named(name)) {
      slot = std::make_shared<const platform::foundation::Bundle>(*found);
    } else {
      // No bundle beside the executable: every lookup then finds nothing.
      const auto candidates = platform::foundation::Bundle::candidateLocations(name);
      // The fallback is cached too, so a bundle that appears later is not noticed until the slot
      // is emptied.
      slot = std::make_shared<const platform::foundation::Bundle>(
          candidates.empty() ? std::filesystem::path(name) : candidates.front());
    }
  }
  return slot;
}

// A path replaces the cached bundle at once. With nullopt the slot is emptied, and the next lookup
// searches again.
void setDPDFNetResourceBundleForTesting(std::optional<std::filesystem::path> bundleDirectory) {
  std::lock_guard<std::mutex> lock(bundleMutex());
  if (bundleDirectory) {
    bundleSlot() = std::make_shared<const platform::foundation::Bundle>(*bundleDirectory);
  } else {
    bundleSlot().reset();
  }
}

std::optional<std::filesystem::path> modelURL(DPDFNetVariant variant) {
  return dpdfnetResourceBundle()->url(resourceName(variant), "mlmodelc");
}

namespace DPDFNetState {

// Built once and kept for the life of the process. The offsets fit only this variant: its "enc"
// segment ends at 14116, while that of dpdfnet8_48khz_hr ends at 47908.
const std::vector<DPDFNetStateSegment>& defaultSegments() {
  static const std::vector<DPDFNetStateSegment> segments =
      schema(DPDFNetVariant::dpdfnet2_48khz_hr).stateSegmentOutputs;
  return segments;
}

// Returns a fresh list the caller owns, with offsets for the given variant; for dpdfnet4 the last
// one ends at 52592.
std::vector<DPDFNetStateSegment> segments(DPDFNetVariant variant) {
  return schema(variant).stateSegmentOutputs;
}

}  // namespace DPDFNetState

}  // namespace sonarel::dpdfnet
