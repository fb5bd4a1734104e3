#pragma once
// The ways the runtime runs a convolution and a transposed convolution. Each op picks one at
// load (chooseStrategy in ops/Convolution.cpp and ops/ConvolutionTranspose.cpp, where each
// strategy is one function opening with its shapes and when it is chosen).

#include <string_view>

namespace platform::coreml::detail {

enum class ConvStrategy {
  depthwiseTaps,               // depthwise, tap by tap over whole output rows
  depthwiseThreeTaps,          // depthwise, three taps across summed in one pass
  depthwiseThreeTapVectors,    // the same over rows of whole vectors (AVX2 builds)
  fewPositions,                // a few output positions: a row of inputs each, then products
  fewPositionsWindowsInPlace,  // the same over one unpadded input channel read in place
  fewPositionsPanels,          // the same, 1-D, from weights packed in panels
  pointwise,                   // 1 × 1 taps: one product
  pointwiseParts,              // the same reading a concatenation's parts in place
  rowGathered,                 // one output row at stride 1: padded input rows read in place
  rowGatheredParts,            // the same from a concatenation's parts
  tallTapsInPlace,             // one tap across, taps down: input runs read in place
  paddedImage,                 // stride 1: the input padded once, its rows read in place
  phasedRow,                   // one row at a stride: its phases split once, read in place
  columnMatrix,                // anything else: the column matrix, then one product
};

enum class ConvTransposeStrategy {
  upsampleRows,       // depthwise, three taps doubling rows of whole vectors (AVX2 builds)
  depthwiseByParity,  // depthwise at stride 2 across: even and odd outputs gathered apart
  phasedRow,          // one row at a stride: each phase summed in a run of its own
  depthwiseScatter,   // depthwise: each tap added into the output rows
  columnScatter,      // anything else: the column product, then each tap scattered
};

constexpr ConvStrategy kConvStrategies[] = {ConvStrategy::depthwiseTaps,
                                            ConvStrategy::depthwiseThreeTaps,
                                            ConvStrategy::depthwiseThreeTapVectors,
                                            ConvStrategy::fewPositions,
                                            ConvStrategy::fewPositionsWindowsInPlace,
                                            ConvStrategy::fewPositionsPanels,
                                            ConvStrategy::pointwise,
                                            ConvStrategy::pointwiseParts,
                                            ConvStrategy::rowGathered,
                                            ConvStrategy::rowGatheredParts,
                                            ConvStrategy::tallTapsInPlace,
                                            ConvStrategy::paddedImage,
                                            ConvStrategy::phasedRow,
                                            ConvStrategy::columnMatrix};

constexpr ConvTransposeStrategy kConvTransposeStrategies[] = {
    ConvTransposeStrategy::upsampleRows, ConvTransposeStrategy::depthwiseByParity,
    ConvTransposeStrategy::phasedRow, ConvTransposeStrategy::depthwiseScatter,
    ConvTransposeStrategy::columnScatter};

// The strategy's name in the compute plan: its name here ("depthwiseThreeTaps").
constexpr std::string_view strategyName(ConvStrategy s) {
  switch (s) {
    case ConvStrategy::depthwiseTaps: return "depthwiseTaps";
    case ConvStrategy::depthwiseThreeTaps: return "depthwiseThreeTaps";
    case ConvStrategy::depthwiseThreeTapVectors: return "depthwiseThreeTapVectors";
    case ConvStrategy::fewPositions: return "fewPositions";
    case ConvStrategy::fewPositionsWindowsInPlace: return "fewPositionsWindowsInPlace";
    case ConvStrategy::fewPositionsPanels: return "fewPositionsPanels";
    case ConvStrategy::pointwise: return "pointwise";
    case ConvStrategy::pointwiseParts: return "pointwiseParts";
    case ConvStrategy::rowGathered: return "rowGathered";
    case ConvStrategy::rowGatheredParts: return "rowGatheredParts";
    case ConvStrategy::tallTapsInPlace: return "tallTapsInPlace";
    case ConvStrategy::paddedImage: return "paddedImage";
    case ConvStrategy::phasedRow: return "phasedRow";
    case ConvStrategy::columnMatrix: return "columnMatrix";
  }
  return "";
}

constexpr std::string_view strategyName(ConvTransposeStrategy s) {
  switch (s) {
    case ConvTransposeStrategy::upsampleRows: return "upsampleRows";
    case ConvTransposeStrategy::depthwiseByParity: return "depthwiseByParity";
    case ConvTransposeStrategy::phasedRow: return "phasedRow";
    case ConvTransposeStrategy::depthwiseScatter: return "depthwiseScatter";
    case ConvTransposeStrategy::columnScatter: return "columnScatter";
  }
  return "";
}

// Whether this build of the runtime can choose the strategy: the vector ones need an AVX2
// build (the AVX-512 kernels run inside the same strategies).
bool strategyBuilt(ConvStrategy s);
bool strategyBuilt(ConvTransposeStrategy s);

}  // namespace platform::coreml::detail
