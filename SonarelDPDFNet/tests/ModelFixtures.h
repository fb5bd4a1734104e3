/*
 * Writes small models and an initial state file into a temporary resource bundle that is installed
 * for as long as the fixture object lives. Tensor names, shapes and segment bounds come from
 * dp::schema, so the models follow the variant asked for. A BundleFixture has to exist first,
 * because the stage and initial state writers take their paths from it, while the stateless and
 * stateful writers take any path. Since each next state is the old one plus 1, a state fed back
 * for three frames has grown by 3, which shows whether it was carried over.
 */
#pragma once

// Small DPDFNet-shaped models made in code: the exact tensor names, shapes,
// element types and flat state layouts of the real ones, with trivial maths
// ("spec_e = gain · spec", "every state value += 1").

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "platform/coreml/ModelBuilder.h"
#include "testsupport/TempDir.h"

namespace dpdfnet_test {

namespace dp = sonarel::dpdfnet;
using platform::coreml::ElementType;
using platform::coreml::ModelBuilder;

/// A temporary resource bundle installed as the DPDFNet bundle, with the
/// user's caches redirected into it.
class BundleFixture {
 public:
  BundleFixture() : dir_("dpdfnet-bundle") {
    // The bundle directory has to exist before it is installed below and before a writer opens a
    // file in it.
    std::filesystem::create_directories(dir_ / "bundle");
    // The final 1 overwrites a value already set. The environment belongs to the whole process, so
    // code outside the fixture sees these paths too.
    setenv("XDG_CACHE_HOME", (dir_ / "caches").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    dp::setDPDFNetResourceBundleForTesting(dir_ / "bundle");
  }
  // Passing nullopt withdraws the override. This body runs before dir_ is destroyed, so the
  // override never outlasts the directory object it points into.
  ~BundleFixture() { dp::setDPDFNetResourceBundleForTesting(std::nullopt); }
  std::filesystem::path bundle() const { return dir_ / "bundle"; }
  // Only forms the path and creates nothing; a writer must be given it to put a model there.
  std::filesystem::path model(const std::string& name) const {
    return bundle() / (name + ".mlmodelc");
  }

 private:
  testsupport::TempDir dir_;
};

/// Initial state value i: small multiples of 1/4 (exact in half precision).
inline std::vector<float> initialState(dp::DPDFNetVariant variant) {
  const auto size = dp::schema(variant).stateSize;
  std::vector<float> values(static_cast<std::size_t>(size));
  // Values run from 0 to 2 and repeat every 9 entries: index 8 gives 2.0, index 9 gives 0 and
  // index 10 gives 0.25.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i % 9);
  return values;
}

inline void writeFloatFile(const std::filesystem::path& file, const std::vector<float>& values) {
  // Raw floats with no header or count, in the host's byte order; an existing file is replaced.
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

inline void writeInitialState(const BundleFixture& fixture, dp::DPDFNetVariant variant) {
  writeFloatFile(fixture.bundle() / (dp::resourceName(variant) + "_initial_state.f32le"),
                 initialState(variant));
}

/// Adds "<segment output> = state_in[segment] + 1" for the given segments.
inline void addSegmentOutputs(ModelBuilder& b, const dp::DPDFNetVariantSchema& s, std::size_t first,
                              std::size_t last, ElementType stateType) {
  // The range is half-open, so adjoining calls such as 0 to 3 and 3 to the end cover each segment
  // once. The caller must have declared "state_in" as the whole state, since start and end are
  // offsets into it.
  for (std::size_t i = first; i < last; ++i) {
    const auto& seg = s.stateSegmentOutputs[i];
    b.op("slice_" + seg.name, "slice", {"state_in"}, {seg.name + "_slice"},
         {{"axis", 0}, {"begin", seg.start}, {"end", seg.end}});
    b.op("next_" + seg.name, "scale", {seg.name + "_slice"}, {seg.outputName()},
         {{"mul", 1.0}, {"add", 1.0}});
    b.output(seg.outputName(), stateType, {seg.size});
  }
}

/// The stateless model: "spec_e" = gain · "spec"; the next state either per
/// segment or as one "state_out".
inline void writeStatelessModel(const std::filesystem::path& url, dp::DPDFNetVariant variant,
                                bool wholeStateOut, ElementType outputType = ElementType::float32,
                                double gain = 0.5,
                                std::optional<ElementType> specEType = std::nullopt) {
  const auto s = dp::schema(variant);
  ModelBuilder b;
  b.input("spec", ElementType::float32, s.specShape())
      .input("state_in", ElementType::float32, s.stateShape());
  b.op("gain", "scale", {"spec"}, {"spec_e"}, {{"mul", gain}});
  // specEType changes the type of "spec_e" alone; without it the spectrum and the state outputs
  // share outputType.
  b.output("spec_e", specEType.value_or(outputType), s.specShape());
  if (wholeStateOut) {
    b.op("next", "scale", {"state_in"}, {"state_out"}, {{"mul", 1.0}, {"add", 1.0}});
    b.output("state_out", outputType, s.stateShape());
  } else {
    addSegmentOutputs(b, s, 0, s.stateSegmentOutputs.size(), outputType);
  }
  b.write(url);
}

/// Stage 1 and stage 2 of the partitioned `dpdfnet8_48khz_hr` model.
inline void writeStageModels(const BundleFixture& fixture, bool stage1, bool stage2,
                             double gain = 0.5) {
  const auto s = dp::schema(dp::DPDFNetVariant::dpdfnet8_48khz_hr);
  const std::string base = dp::resourceName(dp::DPDFNetVariant::dpdfnet8_48khz_hr);
  // These names join the two stages: stage 1 gives them out and stage 2 takes them in, so name,
  // Float16 type and shape must agree on both sides.
  const std::vector<std::string> mids{"e0", "e1", "e2", "e3", "emb", "c0"};
  if (stage1) {
    ModelBuilder b;
    b.input("spec", ElementType::float32, s.specShape())
        .input("state_in", ElementType::float32, s.stateShape());
    // The gain is applied here only and stage 2 passes the spectrum on unchanged, so with 0.5 an
    // input of 4 leaves the pair as 2.
    b.op("gain", "scale", {"spec"}, {"stage_spec"}, {{"mul", gain}});
    b.output("stage_spec", ElementType::float32, s.specShape());
    for (const auto& m : mids) {
      b.op("mid_" + m, "identity", {"spec"}, {m});
      b.output(m, ElementType::float16, s.specShape());
    }
    // Segments 0 to 2 are produced here as Float32, the rest by stage 2 as Float16, so a caller
    // has to merge both sets to get the full next state.
    addSegmentOutputs(b, s, 0, 3, ElementType::float32);
    b.write(fixture.model(base + "_ane_stage1"));
  }
  if (stage2) {
    ModelBuilder b;
    b.input("stage_spec", ElementType::float32, s.specShape());
    // Declared as inputs but read by no operation, so their values do not affect the result.
    for (const auto& m : mids) b.input(m, ElementType::float16, s.specShape());
    b.input("state_in", ElementType::float32, s.stateShape());
    b.op("out", "identity", {"stage_spec"}, {"spec_e"});
    b.output("spec_e", ElementType::float32, s.specShape());
    addSegmentOutputs(b, s, 3, s.stateSegmentOutputs.size(), ElementType::float16);
    b.write(fixture.model(base + "_ane_stage2"));
  }
}

}  // namespace dpdfnet_test

namespace dpdfnet_test {

/// The stateful model: "spec_e" = gain · "spec", both normalisation states
/// and every model-held state buffer += 1 per frame. `leafBounds` lists the
/// state buffers' boundaries after "spec_norm" (default: two buffers).
inline void writeStatefulModel(const std::filesystem::path& url, dp::DPDFNetVariant variant,
                               double gain, std::vector<std::int64_t> leafBounds = {}) {
  const auto s = dp::schema(variant);
  const auto& seg = s.stateSegmentOutputs;
  // N bounds make N − 1 adjoining buffers, and they must ascend for the sizes to be positive. For
  // example, {10, 30, 100} gives "state_10_30" with 20 values and "state_30_100" with 70. The
  // default splits the state after segment 1 at the start of segment 3.
  if (leafBounds.empty()) leafBounds = {seg[1].end, seg[3].start, s.stateSize};
  ModelBuilder b;
  b.input("spec", ElementType::float32, s.specShape())
      .input("erb_norm_state_in", ElementType::float32, {seg[0].size})
      .input("spec_norm_state_in", ElementType::float32, {seg[1].size});
  for (std::size_t i = 0; i + 1 < leafBounds.size(); ++i) {
    const std::string name =
        "state_" + std::to_string(leafBounds[i]) + "_" + std::to_string(leafBounds[i + 1]);
    b.state(name, ElementType::float16, {leafBounds[i + 1] - leafBounds[i]});
  }
  b.op("gain", "scale", {"spec"}, {"spec_e"}, {{"mul", gain}});
  // The two normalisation states travel as ordinary inputs and outputs, so the caller must feed
  // them back, unlike the buffers the model holds itself.
  b.op("erb", "scale", {"erb_norm_state_in"}, {"erb_norm_state_out"}, {{"add", 1.0}});
  b.op("specn", "scale", {"spec_norm_state_in"}, {"spec_norm_state_out"}, {{"add", 1.0}});
  for (std::size_t i = 0; i + 1 < leafBounds.size(); ++i) {
    const std::string name =
        "state_" + std::to_string(leafBounds[i]) + "_" + std::to_string(leafBounds[i + 1]);
    b.op("inc_" + name, "scale", {name}, {name + "_next"}, {{"add", 1.0}});
    // The sum goes to a separate "_next" value and is then written back to the buffer; without
    // this step the next frame would start from the old state.
    b.op("store_" + name, "write_state", {name + "_next"}, {name});
  }
  b.output("spec_e", ElementType::float32, s.specShape())
      .output("erb_norm_state_out", ElementType::float32, {seg[0].size})
      .output("spec_norm_state_out", ElementType::float32, {seg[1].size});
  b.write(url);
}

}  // namespace dpdfnet_test
