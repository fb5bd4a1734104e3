// One driver host service per user: the service holds an exclusive lock on
// a file in the user's runtime folder for as long as it runs. The kernel
// drops the lock when the process ends, however it ends, so a killed
// service never blocks its successor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace veyra::audiohost {

class InstanceLock {
 public:
  // The lock file: "veyra-audio-host.lock" in $XDG_RUNTIME_DIR when that is
  // an absolute path, else in `fallback` (the state folder).
  static std::filesystem::path defaultPath(const std::filesystem::path& fallback);

  // Takes the lock at `file` (creating the file and its folder). On success
  // the lock is held and the file holds this process's id; when another
  // process holds it, `holder` is that process's id (0 when unknown); when
  // the file cannot be used, `error` says why.
  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  pid_t holder() const { return holder_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  pid_t holder_ = 0;
  std::string error_;
};

}  // namespace veyra::audiohost
