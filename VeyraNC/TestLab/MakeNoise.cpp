// Build-time tool: writes one Test Lab noise as raw 32-bit float samples
// (mono, 48 kHz, little-endian) for the encoder.

#include <cstdio>
#include <fstream>
#include <string_view>

#include "VeyraNC/TestLab/NoiseSynthesis.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NOISE OUT.f32\n", argv[0]);
    return 64;
  }
  const auto samples = veyra::nc::testlab::synthesizeNoise(argv[1]);
  if (!samples) {
    std::fprintf(stderr, "%s: unknown noise '%s'\n", argv[0], argv[1]);
    return 64;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples->data()),
            static_cast<std::streamsize>(samples->size() * sizeof(float)));
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 73;
  }
  return 0;
}
