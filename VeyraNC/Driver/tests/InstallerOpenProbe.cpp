// veyra_installer_open_probe INSTALLER PACKAGE PLUG_IN_FOLDER: what the driver
// row's Install… does for the user it runs as, openWithSystemInstaller on the
// package and the plug-in folder. Prints "opened" (exit 0); "refused: <why>"
// (exit 1) when it ran nothing; "failed: <why>" (exit 2) when what it ran did
// not start or ended with an error. The tests run it as another user.
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "VeyraNC/Driver/DriverInstallation.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: veyra_installer_open_probe INSTALLER PACKAGE PLUG_IN_FOLDER\n");
    return 64;
  }
  try {
    veyra::nc::openWithSystemInstaller(argv[1], argv[2], argv[3]);
  } catch (const veyra::nc::SystemInstallerLaunchError& error) {
    std::printf("failed: %s\n", error.what());
    return 2;
  } catch (const std::system_error& error) {
    std::printf("failed: %s\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::printf("refused: %s\n", error.what());
    return 1;
  }
  std::printf("opened\n");
  return 0;
}
