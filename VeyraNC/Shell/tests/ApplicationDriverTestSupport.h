#pragma once
// The application's NCDriver as veyra-nc makes it (its package among the
// application's resources, the real probes and installer), on a plug-in folder
// of the test's own, for the tests that run the real windows.

#include <filesystem>
#include <memory>

#include "VeyraNC/Driver/ApplicationDriver.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc::test {

inline std::unique_ptr<NCDriver> applicationDriverIn(platform::concurrency::RunLoop& loop,
                                                     const std::filesystem::path& plugInFolder) {
  std::filesystem::create_directories(plugInFolder);
  ApplicationDriverSetup setup;
  setup.resources = std::filesystem::path(VEYRA_NC_RESOURCES);
  setup.plugInFolder = plugInFolder;
  return std::make_unique<NCDriver>(loop, applicationDriverCollaborators(loop, setup));
}

}  // namespace veyra::nc::test
