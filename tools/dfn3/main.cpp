// export_dfn3 <weights dir> <bundle dir>
// Checks the upstream DeepFilterNet3 files, builds the streaming model
// (10 steps per call, with the raw spectrum input) and writes it as
// <bundle dir>/DeepFilterNet3_ANE.mlmodelc. The model is written beside its
// final place and moved in only when complete.
#include <filesystem>
#include <iostream>

#include "Dfn3Export.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::cerr << "usage: export_dfn3 <weights dir> <bundle dir>\n";
    return 2;
  }
  try {
    const auto weights = tools::dfn3::Weights::load(argv[1]);
    const auto builder = tools::dfn3::buildModel(
        weights, {.frames = 10, .specsInput = true, .halfGruWeights = true});
    const std::string name = tools::dfn3::kStandardResourceName;
    builder.validate(name);
    const fs::path bundle = argv[2];
    fs::create_directories(bundle);
    builder.write(bundle / (name + ".mlmodelc"));
  } catch (const std::exception& e) {
    std::cerr << "export_dfn3: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
