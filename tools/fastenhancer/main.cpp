// export_fastenhancer <size> <weights.bin> <bundle dir>
// Writes <bundle dir>/FastEnhancer_<T|B|S>_48kHz.mlmodelc from a FEW1 weight
// file. The model is written beside its final place and moved in only when
// complete.
#include <filesystem>
#include <iostream>

#include "FastEnhancerExport.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::cerr << "usage: export_fastenhancer <tiny|base|small> <weights.bin> <bundle dir>\n";
    return 2;
  }
  try {
    const auto hyper = tools::fastenhancer::hyperFor(argv[1]);
    const auto weights = tools::fastenhancer::readWeights(argv[2], hyper);
    const auto builder = tools::fastenhancer::buildModel(weights, hyper);
    const std::string name = tools::fastenhancer::resourceName(hyper);
    builder.validate(name);
    const fs::path bundle = argv[3];
    fs::create_directories(bundle);
    builder.write(bundle / (name + ".mlmodelc"));
  } catch (const std::exception& e) {
    std::cerr << "export_fastenhancer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
