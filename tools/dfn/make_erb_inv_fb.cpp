// Writes the inverse ERB filterbank table "erb_inv_fb.bin" of the DeepFilterNet
// engine: rank 2, 32 × 481 little-endian floats, row b holding 1 at the bins of
// ERB band b and 0 elsewhere, so every bin takes the gain of its own band.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "SonarelDFN/DFConstants.h"

namespace {

void putU32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFFu));
}

}  // namespace

int main(int argc, char** argv) {
  using sonarel::dfn::DFConstants;
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <output erb_inv_fb.bin>\n";
    return 2;
  }
  const std::filesystem::path output(argv[1]);
  constexpr int bands = DFConstants::erbBins;
  constexpr int bins = DFConstants::freqBins;
  std::vector<float> table(static_cast<std::size_t>(bands * bins), 0.0f);
  // `start` is the first bin not yet claimed; each band takes the next `width` bins, so bands
  // neither overlap nor leave gaps.
  int start = 0;
  for (int b = 0; b < bands; ++b) {
    const int width = DFConstants::erbWidths[static_cast<std::size_t>(b)];
    for (int k = start; k < start + width; ++k)
      table[static_cast<std::size_t>(b * bins + k)] = 1.0f;
    start += width;
  }
  // Only an exact sum gives every bin one band; a shorter one would leave the top columns all
  // zero. Nothing has reached the disk at this point.
  if (start != bins) {
    std::cerr << "ERB widths add up to " << start << ", expected " << bins << "\n";
    return 1;
  }
  std::vector<unsigned char> bytes;
  putU32(bytes, 2);
  putU32(bytes, bands);
  putU32(bytes, bins);
  for (float v : table) {
    std::uint32_t bitsValue = 0;
    static_assert(sizeof(float) == 4);
    // Copying the bits keeps the float's exact encoding: 1.0f is 0x3F800000 and leaves putU32 as
    // 00 00 80 3F, whatever the host's byte order.
    std::memcpy(&bitsValue, &v, 4);
    putU32(bytes, bitsValue);
  }
  std::filesystem::create_directories(output.parent_path());
  std::filesystem::path temporary = output;
  temporary += ".tmp";
  {
    // The table is written under a .tmp name and renamed afterwards, so the output path holds no
    // half-written table while writing is under way. The inner scope closes the stream before the
    // rename.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      std::cerr << "cannot write " << temporary << "\n";
      return 1;
    }
  }
  std::filesystem::rename(temporary, output);
  return 0;
}
