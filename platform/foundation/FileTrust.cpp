// Whether a file or folder can be changed by anyone but its trusted owners.
#include "platform/foundation/FileTrust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace platform::foundation {
namespace fs = std::filesystem;

namespace {

constexpr int kMostLinks = 40;

FolderOwnership ownershipOf(const struct stat& st) {
  return {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
          static_cast<unsigned>(st.st_mode & 07777)};
}

std::string notOwnedText(const fs::path& item, unsigned owner, const TrustedOwners& owners) {
  std::string text = item.string() + " is owned by uid " + std::to_string(owner) + ", not by root";
  if (owners.user && *owners.user != 0) text += " or uid " + std::to_string(*owners.user);
  return text;
}

std::string writableText(const fs::path& item, unsigned mode) {
  return item.string() +
         ((mode & 0002) != 0 ? " is writable by others" : " is writable by its group");
}

// The same words for an item (file or folder) that has no exception.
std::optional<std::string> itemOpenToOthers(const fs::path& item, const struct stat& st,
                                            const TrustedOwners& owners) {
  const auto o = ownershipOf(st);
  if (!owners.trusts(o.owner)) return notOwnedText(item, o.owner, owners);
  if ((o.mode & 0022) != 0) return writableText(item, o.mode);
  return std::nullopt;
}

std::string examineText(const fs::path& item, int error) {
  if (error == ENOENT) return item.string() + " does not exist";
  return "cannot examine " + item.string() + ": " + std::strerror(error);
}

// Where a path leads, each folder on the way (and each link's own folder)
// checked with the folder rule: the last item, link-free, and its status.
struct Resolved {
  fs::path path;
  struct stat st {};
  std::string problem;  // empty when resolved
  std::optional<TrustFault> fault;
};

Resolved resolve(const fs::path& given, const TrustedOwners& owners) {
  Resolved out;
  std::error_code ec;
  const fs::path absolute = given.is_absolute() ? given : fs::absolute(given, ec);
  if (ec) {
    out.problem = examineText(given, ec.value());
    return out;
  }
  std::deque<std::string> pending;
  for (const auto& piece : absolute.relative_path()) pending.push_back(piece.string());
  fs::path current = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) {
    out.problem = examineText("/", errno);
    return out;
  }
  int links = 0;
  for (;;) {
    // `current` is a folder reached without links; the ones on the way are safe.
    if (auto why = folderOpenToOthers(current, ownershipOf(st), false, owners)) {
      out.problem = *why;
      out.fault = TrustFault{current, ownershipOf(st)};
      return out;
    }
    for (;;) {
      if (pending.empty()) {
        out.path = current;
        out.st = st;
        return out;
      }
      const std::string name = pending.front();
      pending.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        current = current.parent_path();
        if (::lstat(current.c_str(), &st) != 0) {
          out.problem = examineText(current, errno);
          return out;
        }
        continue;
      }
      const fs::path next = current / name;
      if (::lstat(next.c_str(), &st) != 0) {
        out.problem = examineText(next, errno);
        return out;
      }
      if (S_ISLNK(st.st_mode)) {
        // Its folder (`current`) is checked; in a sticky one anyone may have
        // made it, so it must be a trusted owner's too. Its target is walked.
        if (!owners.trusts(static_cast<unsigned>(st.st_uid))) {
          out.problem = notOwnedText(next, static_cast<unsigned>(st.st_uid), owners);
          out.fault = TrustFault{next, ownershipOf(st), true};
          return out;
        }
        if (++links > kMostLinks) {
          out.problem = examineText(next, ELOOP);
          return out;
        }
        std::array<char, 4096> target{};
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
          out.problem = examineText(next, n < 0 ? errno : ENAMETOOLONG);
          return out;
        }
        const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
        std::vector<std::string> pieces;
        for (const auto& piece : to.relative_path()) pieces.push_back(piece.string());
        pending.insert(pending.begin(), pieces.begin(), pieces.end());
        if (to.is_absolute()) {
          current = "/";
          if (::lstat("/", &st) != 0) {
            out.problem = examineText("/", errno);
            return out;
          }
        } else if (::lstat(current.c_str(), &st) != 0) {
          out.problem = examineText(current, errno);
          return out;
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        current = next;
        break;  // checked at the top
      }
      if (!pending.empty()) {
        out.problem = next.string() + " is not a folder";
        return out;
      }
      out.path = next;
      out.st = st;
      return out;
    }
  }
}

bool hasAccessList(const fs::path& item) {
  return ::lgetxattr(item.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

}  // namespace

TrustedOwners TrustedOwners::rootAndThisUser() {
  return TrustedOwners{static_cast<unsigned>(::geteuid())};
}

std::optional<std::string> folderOpenToOthers(const fs::path& folder,
                                              const FolderOwnership& ownership, bool isTarget,
                                              const TrustedOwners& owners) {
  const unsigned mode = ownership.mode & 07777;
  if (!owners.trusts(ownership.owner)) return notOwnedText(folder, ownership.owner, owners);
  if ((mode & 0022) == 0) return std::nullopt;
  // Others may add names to a sticky folder but not move or remove root's.
  if (!isTarget && ownership.owner == 0 && (mode & S_ISVTX) != 0) return std::nullopt;
  return writableText(folder, mode);
}

namespace {

// `folder` resolved and checked as the folder read.
Resolved checkedFolder(const fs::path& folder, const TrustedOwners& owners) {
  Resolved r = resolve(folder, owners);
  if (!r.problem.empty()) return r;
  if (!S_ISDIR(r.st.st_mode)) {
    r.problem = r.path.string() + " is not a folder";
  } else if (auto why = folderOpenToOthers(r.path, ownershipOf(r.st), true, owners)) {
    r.problem = *why;  // the folder read itself has no exception
  }
  return r;
}

bool sameItem(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::string> folderPathOpenToOthers(const fs::path& folder,
                                                  const TrustedOwners& owners) {
  const Resolved r = checkedFolder(folder, owners);
  if (!r.problem.empty()) return r.problem;
  return std::nullopt;
}

FileTrust checkFileTrust(const fs::path& file, const TrustedOwners& owners) {
  const Resolved r = resolve(file, owners);
  if (!r.problem.empty()) return {std::nullopt, r.problem, r.fault};
  if (!S_ISREG(r.st.st_mode)) return {std::nullopt, r.path.string() + " is not a regular file"};
  // Its own folder is read as strictly as a folder read.
  const fs::path folder = r.path.parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return {std::nullopt, examineText(folder, errno)};
  if (auto why = folderOpenToOthers(folder, ownershipOf(st), true, owners))
    return {std::nullopt, *why, TrustFault{folder, ownershipOf(st)}};
  if (auto why = itemOpenToOthers(r.path, r.st, owners))
    return {std::nullopt, *why, TrustFault{r.path, ownershipOf(r.st)}};
  return {TrustedFile{r.path, static_cast<std::uint64_t>(r.st.st_dev),
                      static_cast<std::uint64_t>(r.st.st_ino)},
          {}};
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// What the walk of a bundle shares: the bundle as named, the owners, the entries seen.
struct BundleWalk {
  const fs::path& bundle;
  const TrustedOwners& owners;
  int entries = 0;
};

// Opens the folder `name` in `dir` (already examined as `seen`, shown as
// `shown`) without following a link, into `folder` and `opened`: why not,
// when it cannot be opened or is no longer the folder examined.
std::optional<std::string> openExaminedFolder(int dir, const std::string& name,
                                              const struct stat& seen, const fs::path& shown,
                                              OpenFolder& folder, struct stat& opened) {
  folder = OpenFolder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder || ::fstat(folder.get(), &opened) != 0) return examineText(shown, errno);
  if (!sameItem(opened, seen)) return shown.string() + " changed while it was checked";
  return std::nullopt;
}

// Checks every entry of the held folder `dir` (shown as `shown`, `level`
// levels below the bundle), and of every folder in it, through descriptors.
std::optional<std::string> walkBundleFolder(BundleWalk& walk, int dir, const fs::path& shown,
                                            int level) {
  std::vector<std::string> names;
  {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
      const int error = errno;
      if (copy >= 0) ::close(copy);
      return examineText(shown, error);
    }
    ::rewinddir(listing);
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(listing);
      if (item == nullptr) break;
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      if (++walk.entries > kBundleEntryLimit) {
        ::closedir(listing);
        return walk.bundle.string() + " holds more than " + std::to_string(kBundleEntryLimit) +
               " entries";
      }
      names.push_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return examineText(shown, error);
  }
  for (const auto& name : names) {
    const fs::path item = shown / name;
    if (level + 1 > kBundleDepthLimit)
      return walk.bundle.string() + " nests deeper than " + std::to_string(kBundleDepthLimit) +
             " levels";
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return examineText(item, errno);
    if (S_ISLNK(st.st_mode)) return item.string() + " is a symbolic link";
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
      return item.string() + " is neither a folder nor a regular file";
    if (!S_ISDIR(st.st_mode)) {
      if (auto why = itemOpenToOthers(item, st, walk.owners)) return why;
      continue;
    }
    OpenFolder folder;
    struct stat opened {};
    if (auto why = openExaminedFolder(dir, name, st, item, folder, opened)) return why;
    if (auto why = itemOpenToOthers(item, opened, walk.owners)) return why;
    if (auto why = walkBundleFolder(walk, folder.get(), item, level + 1)) return why;
  }
  return std::nullopt;
}

}  // namespace

BundleTrust openTrustedBundle(const fs::path& bundle, const TrustedOwners& owners) {
  const fs::path path = bundle.lexically_normal();
  const fs::path plain = path.has_filename() ? path : path.parent_path();
  const std::string name = plain.filename().string();
  if (name.empty() || name == "." || name == "..") return {{}, plain.string() + " is not a folder"};
  // The folder holding it, checked, then held: the bundle is opened in it by name.
  const Resolved holder = checkedFolder(plain.parent_path(), owners);
  if (!holder.problem.empty()) return {{}, holder.problem};
  struct stat st {};
  const OpenFolder parent(
      ::open(holder.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent || ::fstat(parent.get(), &st) != 0) return {{}, examineText(holder.path, errno)};
  if (!sameItem(st, holder.st)) return {{}, holder.path.string() + " changed while it was checked"};
  struct stat seen {};
  if (::fstatat(parent.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
    return {{}, examineText(plain, errno)};
  if (!S_ISDIR(seen.st_mode)) return {{}, plain.string() + " is not a folder"};
  OpenFolder folder;
  if (auto why = openExaminedFolder(parent.get(), name, seen, plain, folder, st)) return {{}, *why};
  if (auto why = itemOpenToOthers(plain, st, owners)) return {{}, *why};
  BundleWalk walk{plain, owners};
  if (auto why = walkBundleFolder(walk, folder.get(), plain, 0)) return {{}, *why};
  return {std::move(folder), {}};
}

std::optional<std::string> bundleOpenToOthers(const fs::path& bundle, const TrustedOwners& owners) {
  BundleTrust trust = openTrustedBundle(bundle, owners);
  if (!trust.folder) return trust.problem;
  return std::nullopt;
}

bool readableByEveryone(const fs::path& file) {
  // Links lead to what anyone could read by its own path.
  std::error_code ec;
  const fs::path resolved = fs::canonical(file, ec);
  struct stat st {};
  if (ec || ::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IROTH) == 0 || hasAccessList(resolved))
    return false;
  for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0 ||
        hasAccessList(folder))
      return false;
    if (folder == folder.parent_path()) return true;
  }
}

}  // namespace platform::foundation
