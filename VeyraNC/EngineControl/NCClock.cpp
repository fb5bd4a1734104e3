// The clock of engine control's bookkeeping, and its manual twin for tests.
#include "VeyraNC/EngineControl/NCClock.h"

namespace veyra::nc {

namespace {
class SystemContinuousClock final : public NCClock {
 public:
  NCTime now() const override { return platform::concurrency::ContinuousClock::now(); }
};
}  // namespace

std::shared_ptr<NCClock> NCClock::system() {
  static const std::shared_ptr<NCClock> clock = std::make_shared<SystemContinuousClock>();
  return clock;
}

}  // namespace veyra::nc
