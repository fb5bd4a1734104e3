// The RNNoise library calls, over the library built into this program.
#include "SonarelRNNoise/RNNoiseLibrary.h"

#include "rnnoise.h"

namespace sonarel::rnnoise {
namespace {

class SystemRNNoiseLibrary final : public RNNoiseLibrary {
 public:
  State create() override { return rnnoise_create(nullptr); }
  float processFrame(State state, float* out, const float* in) override {
    return rnnoise_process_frame(static_cast<DenoiseState*>(state), out, in);
  }
  void destroy(State state) override { rnnoise_destroy(static_cast<DenoiseState*>(state)); }
};

}  // namespace

std::shared_ptr<RNNoiseLibrary> RNNoiseLibrary::system() {
  static const std::shared_ptr<RNNoiseLibrary> library = std::make_shared<SystemRNNoiseLibrary>();
  return library;
}

}  // namespace sonarel::rnnoise
