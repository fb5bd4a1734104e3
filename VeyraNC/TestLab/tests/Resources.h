#pragma once

// The application's resource folder (noise clips, demo voices) beside the test
// programs.

#include <filesystem>

#include "platform/foundation/Bundle.h"

namespace veyra::nc::testlab::testing {

inline std::filesystem::path resources() {
  auto bundle = platform::foundation::Bundle::named("VeyraNC.bundle");
  return bundle ? bundle->bundlePath() : std::filesystem::path("/nonexistent");
}

}  // namespace veyra::nc::testlab::testing
