// Fixed numbers of the DeepFilterNet3 signal path.
#pragma once

#include <array>

namespace sonarel::dfn {

/// Fixed numbers of the DeepFilterNet3 signal path.
struct DFConstants {
  static constexpr int sampleRate = 48000;
  static constexpr int fftSize = 960;
  static constexpr int hopSize = 480;
  // A real transform of fftSize samples has fftSize / 2 + 1 distinct bins: 960 / 2 + 1 = 481.
  static constexpr int freqBins = 481;
  static constexpr int erbBins = 32;
  static constexpr int nbDF = 96;
  static constexpr int dfOrder = 5;
  static constexpr int convLookahead = 2;
  static constexpr int dfLookahead = 2;
  static constexpr int batchFrames = 10;
  static constexpr float normAlpha = 0.99f;
  static constexpr float unitNormInitStart = 0.001f;
  static constexpr float unitNormInitEnd = 0.0001f;
  static constexpr float erbNormInitStart = -60.0f;
  static constexpr float erbNormInitEnd = -90.0f;
  static constexpr int maxBatchFrames = 10;
  // Band widths in bins, lowest band first. They must add up to freqBins: FeatureExtractor sums
  // them into band starts, so the last band begins at bin 414 and its 67 bins end at 481. Changing
  // one width shifts every band above it.
  static constexpr std::array<int, 32> erbWidths{2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                                 2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                                 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
};

}  // namespace sonarel::dfn
