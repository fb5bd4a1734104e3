/*
 * Taking the lock goes through folder check, open, flock and pid note, and the first of the first
 * three steps to fail ends it with fd_ still -1, so held() answers false. The open descriptor
 * carries the lock, which is why it is kept in fd_ until the destructor. A lock held elsewhere
 * leaves error() empty and fills in at most holder().
 */
#include "VeyraAudioHost/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/foundation/FileTrust.h"

namespace veyra::audiohost {

namespace fs = std::filesystem;

fs::path InstanceLock::defaultPath(const fs::path& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path folder = runtime && fs::path(runtime).is_absolute() ? fs::path(runtime) : fallback;
  return folder / "veyra-audio-host.lock";
}

InstanceLock::InstanceLock(const fs::path& file) {
  namespace pf = platform::foundation;
  std::error_code ec;
  // The error code is dropped because without the folder the open below fails at the latest.
  fs::create_directories(file.parent_path(), ec);
  if (auto why =
          pf::folderPathOpenToOthers(file.parent_path(), pf::TrustedOwners::rootAndThisUser())) {
    error_ = *why;
    unsafe_ = true;
    return;
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int why = errno;
    unsafe_ = why == ELOOP;
    error_ =
        unsafe_ ? file.string() + " is a symbolic link" : file.string() + ": " + std::strerror(why);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      // The last byte stays zero to end the text for strtol; an empty file gives holder 0.
      char text[32] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      holder_ = n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
    } else {
      error_ = file.string() + ": " + std::strerror(why);
    }
    ::close(fd);
    return;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the note of who holds it is missing.
  }
  fd_ = fd;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // drops the lock
}

}  // namespace veyra::audiohost
