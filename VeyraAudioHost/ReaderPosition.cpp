// Where a reader node of the driver reads next.
#include "VeyraAudioHost/ReaderPosition.h"

#include <cmath>

namespace veyra::audiohost {

bool ReaderPosition::isQuiet(const float* samples, std::size_t count) noexcept {
  if (count == 0) return true;
  double sumSquares = 0;
  for (std::size_t k = 0; k < count; ++k)
    sumSquares += static_cast<double>(samples[k]) * samples[k];
  // A non-finite sample makes the sum non-finite, and the comparison false.
  return std::sqrt(sumSquares / static_cast<double>(count)) < kQuietRms;
}

}  // namespace veyra::audiohost
