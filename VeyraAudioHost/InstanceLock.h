// One driver host service per user: the service holds an exclusive lock on
// a file in the user's runtime folder for as long as it runs. The kernel
// drops the lock when the process ends, however it ends, so a killed
// service never blocks its successor. The lock is taken only in a folder
// that passes the folder rule (platform/foundation/FileTrust: this user's or
// root's, writable by no one else, and so every folder on the way), and
// never through a symbolic link: where someone else could change the folder
// they could hold the lock first, or turn the lock file into a link to a
// file of this user's that the note of the holder would overwrite.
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
  // the file cannot be used, `error` says why, and `unsafe` tells whether
  // it was refused for its folder or for being a symbolic link (nothing was
  // opened or written then).
  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  pid_t holder() const { return holder_; }
  const std::string& error() const { return error_; }
  bool unsafe() const { return unsafe_; }

 private:
  int fd_ = -1;
  pid_t holder_ = 0;
  std::string error_;
  bool unsafe_ = false;
};

}  // namespace veyra::audiohost
