// Writes the Silero VAD v6 models into the VAD library's resource bundle:
//   silero_vad_v6.mlmodelc        one 32 ms chunk   (input [1, 576])
//   silero_vad_v6_256ms.mlmodelc  eight 32 ms steps (input [1, 4160])
// Usage: silero_export <silero_vad_v6.onnx> <bundle directory>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "SileroProgram.h"
#include "SileroWeights.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <silero_vad_v6.onnx> <bundle directory>\n", argv[0]);
    return 2;
  }
  try {
    const auto weights = silero::readWeightsFile(argv[1]);
    const std::filesystem::path bundle = argv[2];
    std::filesystem::create_directories(bundle);
    struct Target {
      const char* name;
      int steps;
    };
    for (const Target t : {Target{"silero_vad_v6", 1}, Target{"silero_vad_v6_256ms", 8}}) {
      auto builder = silero::buildProgram(weights, t.steps);
      builder.validate(t.name);
      // Written beside the target and swapped in, so a reader never sees half a model.
      const auto target = bundle / (std::string(t.name) + ".mlmodelc");
      auto staging = target;
      staging += ".tmp";
      std::filesystem::remove_all(staging);
      builder.write(staging);
      std::filesystem::remove_all(target);
      std::filesystem::rename(staging, target);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "silero_export: %s\n", e.what());
    return 1;
  }
  return 0;
}
