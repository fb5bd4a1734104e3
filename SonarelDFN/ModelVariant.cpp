// The DeepFilterNet variants: raw values, resources, contracts and framing.
#include "SonarelDFN/ModelVariant.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "SonarelCore/BackendSupport.h"
#include "SonarelCore/SonarelError.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"

namespace sonarel::dfn {

using core::ComputeBackend;
using core::SonarelError;

namespace {

// Describes the model variants and reads the binary float tables that accompany them. Names and
// frame counts come from one constant table indexed by the enum value, while input layout and
// backend support are derived by comparing against particular variants; the contract functions
// combine both with the shared DFConstants. Resource lookups go through a bundle that is located
// once and then reused. A table file passes from load, which finds and reads it, to parse, which
// checks its size before decoding, and loadERBInverseFilterbank adds a shape check on top.
struct VariantRow {
  ModelVariant variant;
  std::string_view raw;
  std::string_view resource;
  std::string_view display;
  std::int64_t frames;
};

// Rows must follow the declaration order of ModelVariant, because row uses the enum value as the
// index. A variant inserted in the middle of the enum needs its row at the same position, or later
// variants would take their neighbour's names and frame count.
constexpr std::array<VariantRow, 10> kRows{{
    {ModelVariant::standard, "standard", "DeepFilterNet3_ANE", "Standard (ANE, N=10)", 10},
    {ModelVariant::enhanced, "enhanced", "DeepFilterNet3_Enhanced_ANE", "Enhanced (ANE, N=10)", 10},
    {ModelVariant::v2b, "v2b", "DeepFilterNet3_v2b_ANE", "V2b (ANE, N=10)", 10},
    {ModelVariant::v2b_n4, "v2b_n4", "DeepFilterNet3_v2b_N4_ANE", "V2b (ANE, N=4)", 4},
    {ModelVariant::v2b_n4_4bit, "v2b_n4_4bit", "DeepFilterNet3_v2b_N4_ANE_4bit",
     "V2b 4-bit (ANE, N=4)", 4},
    {ModelVariant::v2b_n1, "v2b_n1", "DeepFilterNet3_v2b_N1_ANE", "V2b (CPU, N=1)", 1},
    {ModelVariant::v3_bt, "v3_bt", "DeepFilterNet3_v3_bt_ANE", "V3-BT (ANE, N=10)", 10},
    {ModelVariant::v3_bt_n4, "v3_bt_n4", "DeepFilterNet3_v3_bt_N4_ANE", "V3-BT (ANE, N=4)", 4},
    {ModelVariant::v3_bt_n1, "v3_bt_n1", "DeepFilterNet3_v3_bt_N1_ANE", "V3-BT (CPU, N=1)", 1},
    {ModelVariant::v3_bt_full_n4, "v3_bt_full_n4", "DeepFilterNet3_v3_bt_full_N4_ANE",
     "V3-BT Full (ANE, N=4)", 4},
}};

// There is no range check, so the argument must be one of the declared variants.
const VariantRow& row(ModelVariant variant) noexcept {
  return kRows[static_cast<std::size_t>(variant)];
}

}  // namespace

// Sample rate, hop and FFT size are fixed for every variant; the batch size, look-aheads and input
// layout come from this object. A model that takes the specs input is reported as using the plain
// spectrum, the others the compressed one.
core::NCModelContract CoreMLModelContract::ncModelContract() const {
  return core::NCModelContract{
      DFConstants::sampleRate,
      DFConstants::hopSize,
      DFConstants::fftSize,
      batchFrames,
      convLookahead,
      dfLookahead,
      core::NCRuntimeKind::coreML,
      hasSpecsInput ? core::NCInputLayout::spectrum : core::NCInputLayout::compressedSpectrum};
}

std::string_view rawValue(ModelVariant variant) noexcept { return row(variant).raw; }

std::optional<ModelVariant> ModelVariantFromRawValue(std::string_view text) noexcept {
  for (const VariantRow& r : kRows) {
    if (r.raw == text) return r.variant;
  }
  return std::nullopt;
}

std::string_view resourceName(ModelVariant variant) noexcept { return row(variant).resource; }
std::string_view displayName(ModelVariant variant) noexcept { return row(variant).display; }
std::int64_t framesPerCall(ModelVariant variant) noexcept { return row(variant).frames; }
bool requiresSpecsInput(ModelVariant variant) noexcept { return variant == ModelVariant::standard; }

bool supportsNeuralEngine(ModelVariant variant) noexcept {
  return variant != ModelVariant::v2b_n1 && variant != ModelVariant::v3_bt_n1;
}

bool isExperimental(ModelVariant variant) noexcept {
  return variant != ModelVariant::standard && variant != ModelVariant::enhanced;
}

// The CPU, GPU and automatic choices are common to every variant; the other two depend on it. For
// example, standard gains ane but not bnns, v2b_n1 gains bnns but not ane, and v2b gains both.
std::set<ComputeBackend> supportedBackends(ModelVariant variant) {
  std::set<ComputeBackend> set{ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::auto_};
  if (supportsNeuralEngine(variant)) set.insert(ComputeBackend::ane);
  if (variant != ModelVariant::standard) set.insert(ComputeBackend::bnns);
  return set;
}

CoreMLModelContract coreMLContract(ModelVariant variant) noexcept {
  return CoreMLModelContract{framesPerCall(variant), requiresSpecsInput(variant),
                             DFConstants::convLookahead, DFConstants::dfLookahead};
}

core::NCModelContract ncModelContract(ModelVariant variant) noexcept {
  return coreMLContract(variant).ncModelContract();
}

void validateBackend(ModelVariant variant, ComputeBackend backend) {
  const std::set<ComputeBackend> supported = supportedBackends(variant);
  if (supported.contains(backend)) return;
  // The error helper receives the permitted backends as a vector, in the set's sorted order, so
  // the message can list them consistently.
  const std::vector<ComputeBackend> list(supported.begin(), supported.end());
  throw core::unsupportedBackendError("ModelVariant", rawValue(variant), backend, list);
}

// The layout is a 32-bit rank, that many 32-bit dimensions, then 32-bit floats, all little-endian.
// A 32 × 481 table has a 12-byte header and 15392 values in 61568 bytes, so the file must be
// exactly 61580 bytes long.
BinaryResource::Table BinaryResource::parse(std::string_view name,
                                            std::span<const std::byte> bytes) {
  // Assembling the value byte by byte makes the result independent of the host's byte order and of
  // the buffer's alignment. Callers must check the bounds first.
  const auto readU32 = [&](std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return v;
  };
  const auto tooShort = [&]() {
    return SonarelError::invalidResource(std::string(name) + ": header truncated (" +
                                         std::to_string(bytes.size()) + " bytes)");
  };
  if (bytes.size() < 4) throw tooShort();
  const std::uint32_t rank = readU32(0);
  std::size_t offset = 4;
  // Dividing the remaining size avoids multiplying an untested rank. It also bounds the reserve
  // below and every dimension read in the loop by the bytes present.
  if ((bytes.size() - offset) / 4 < rank) throw tooShort();
  std::vector<std::int64_t> shape;
  shape.reserve(rank);
  // Starting at 1 means that rank 0 describes a single value: four header bytes followed by one
  // float.
  std::uint64_t product = 1;
  bool overflow = false;
  for (std::uint32_t i = 0; i < rank; ++i) {
    const std::uint32_t dim = readU32(offset);
    offset += 4;
    shape.push_back(static_cast<std::int64_t>(dim));
    // Tests by division, before multiplying, whether the byte count would exceed the signed 64-bit
    // range. The zero test prevents a division by zero. The flag stays set once raised, so a later
    // zero dimension cannot hide an earlier overflow.
    if (dim != 0 &&
        product > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 4 / dim) {
      overflow = true;
    }
    product *= dim;
  }
  if (overflow) {
    throw SonarelError::invalidResource(std::string(name) +
                                        ": dimensions exceed the addressable size");
  }
  const std::uint64_t expected = product * 4;
  const std::uint64_t left = bytes.size() - offset;
  // The size must match exactly, so surplus bytes are rejected as well as missing ones. Checking
  // before the allocation keeps the vector no larger than the data supplied. A zero dimension
  // expects no data and yields an empty vector.
  if (left != expected) {
    throw SonarelError::invalidResource(std::string(name) + ": expected " +
                                        std::to_string(expected) + " bytes of data, got " +
                                        std::to_string(left));
  }
  std::vector<float> data(static_cast<std::size_t>(product));
  static_assert(std::numeric_limits<float>::is_iec559);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t bits = readU32(offset + 4 * i);
    // Copies the bit pattern rather than converting the integer's value; the assertion above
    // guarantees the float format this relies on.
    std::memcpy(&data[i], &bits, 4);
  }
  return {std::move(shape), std::move(data)};
}

const platform::foundation::Bundle& dfnResourceBundle() {
  // Initialised on the first call, thread-safely, and kept until the program ends, so the returned
  // reference stays valid and the search is not repeated.
  static const platform::foundation::Bundle bundle = [] {
    constexpr std::string_view name = "Sonarel_SonarelDFN.bundle";
    if (auto found = platform::foundation::Bundle::named(name)) return *found;
    // No bundle beside the executable: every lookup then finds nothing.
    const auto candidates = platform::foundation::Bundle::candidateLocations(name);
    return platform::foundation::Bundle(candidates.empty() ? std::filesystem::path(name)
                                                           : candidates.front());
  }();
  return bundle;
}

std::optional<std::filesystem::path> modelURL(ModelVariant variant) {
  return dfnResourceBundle().url(resourceName(variant), "mlmodelc");
}

BinaryResource::Table BinaryResource::load(std::string_view name,
                                           const platform::foundation::Bundle* bundle) {
  const platform::foundation::Bundle& source = bundle != nullptr ? *bundle : dfnResourceBundle();
  const std::optional<std::filesystem::path> url = source.url(name, "bin");
  // A missing file is reported as resourceNotFound, whereas malformed contents surface from parse
  // as invalidResource.
  if (!url) throw SonarelError::resourceNotFound(std::string(name));
  const std::vector<std::byte> bytes = platform::foundation::files::readBytes(*url);
  return parse(name, bytes);
}

std::vector<float> loadERBInverseFilterbank(const platform::foundation::Bundle* bundle) {
  auto [shape, data] = BinaryResource::load("erb_inv_fb", bundle);
  // Compares the dimensions in order, not just their product: a 481 × 32 table holds as many
  // values but would be indexed wrongly.
  if (shape != std::vector<std::int64_t>{DFConstants::erbBins, DFConstants::freqBins}) {
    std::string found = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (i > 0) found += ", ";
      found += std::to_string(shape[i]);
    }
    found += "]";
    throw SonarelError::invalidResource("erb_inv_fb: expected shape [" +
                                        std::to_string(DFConstants::erbBins) + ", " +
                                        std::to_string(DFConstants::freqBins) + "], got " + found);
  }
  // The explicit move is needed because a structured binding is not moved implicitly on return;
  // without it the table would be copied.
  return std::move(data);
}

}  // namespace sonarel::dfn
