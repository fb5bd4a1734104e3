// Cost of one call of the exported DeepFilterNet3 model, 1 and 10 steps per
// call (zero input, states carried as the engine does).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "Dfn3Export.h"
#include "platform/coreml/Model.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::coreml;

// The weights are loaded at the first call and shared by later ones. The compiled model is written
// to a temporary path and deleted once loaded. That path depends on `frames` alone, so the float16
// and float32 variants use the same name in turn.
std::shared_ptr<Model> exported(int64_t frames, bool half) {
  static const auto weights = tools::dfn3::Weights::load(DFN3_WEIGHTS_DIR);
  const fs::path url =
      fs::temp_directory_path() / ("dfn3_bench_N" + std::to_string(frames) + ".mlmodelc");
  tools::dfn3::buildModel(weights,
                          {.frames = frames, .specsInput = frames == 10, .halfGruWeights = half})
      .write(url);
  auto model = Model::load(url);
  fs::remove_all(url);
  return model;
}

void BM_Dfn3Call(benchmark::State& state) {
  const int64_t frames = state.range(0);
  std::shared_ptr<Model> model;
  try {
    model = exported(frames, state.range(1) != 0);
  } catch (const std::exception& e) {
    // A failed build or load marks this benchmark as skipped, and the return keeps the null model
    // from being used.
    state.SkipWithError(e.what());
    return;
  }
  std::map<std::string, FeatureValue, std::less<>> values;
  std::map<std::string, MultiArray> arrays;
  for (const auto& in : model->modelDescription().inputs) {
    arrays[in.name] = MultiArray(in.multiArrayConstraint->shape, MultiArrayDataType::float32);
    values[in.name] = arrays[in.name];
  }
  // The provider is built once; between calls the loop writes new states through `arrays`.
  DictionaryFeatureProvider provider(values);
  PredictionOptions options;
  // Output arrays are allocated ahead of the loop and handed to the model, which lets the loop
  // read each result from a known place.
  for (const auto& out : model->modelDescription().outputs)
    options.outputBackings[out.name] =
        MultiArray(out.multiArrayConstraint->shape, MultiArrayDataType::float32);
  for (auto _ : state) {
    model->prediction(provider, options);
    // Each state's output feeds the matching input of the next call, for example `state_enc_next`
    // into `state_enc`. These copies count towards the measured time.
    for (const char* s : {"state_enc", "state_erb", "state_df", "state_erb_conv", "state_df_conv",
                          "state_df_convp"}) {
      const MultiArray& next = options.outputBackings.at(std::string(s) + "_next");
      arrays.at(s).copyFromFloats(static_cast<const float*>(next.dataPointer()));
    }
  }
  // The rate is frames times iterations over elapsed time, which makes both batch sizes
  // comparable: 100 calls of 10 steps in 0.5 s give 2000 steps/s.
  state.counters["steps/s"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}
// Arguments: steps per call, GRU weights as float16 (1) or float32 (0).
BENCHMARK(BM_Dfn3Call)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
