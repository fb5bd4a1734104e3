#pragma once

// Whether a file or folder can be changed by anyone but its trusted owners.
// One rule for every program that runs code or takes input it did not write
// itself: the driver installer running as root for another user, and the
// plug-in hosts that load driver bundles. Trusted owners are root and, for a
// program that reads on its own behalf, the user it runs as.
//
// A folder is safe when a trusted owner owns it and neither its group nor
// others may write it. On the way to the folder read (never the folder
// itself) a root-owned sticky folder (/tmp) is safe too, since others may add
// names there but not move or remove root's. There is no other exception: a
// folder its group may write (Debian's root:staff 2775 /usr/local) is open to
// every member of that group. Symbolic links on the way are followed when a
// trusted owner owns them, each one's own folder checked; at most 40 of them.
// So between a check and the use of what it passed, no one but the trusted
// owners can change anything on the way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::foundation {

// The owner, group and mode bits (with set-group-ID and sticky) of a folder or file.
struct FolderOwnership {
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;
};

// The owners whose files are trusted: root, and `user` when set.
struct TrustedOwners {
  std::optional<unsigned> user;

  // Root only (the installer for another user).
  static TrustedOwners rootOnly() { return {}; }
  // Root and the user this process runs as (its effective uid).
  static TrustedOwners rootAndThisUser();
  bool trusts(unsigned uid) const { return uid == 0 || (user && *user == uid); }
};

// Why `folder` (with that ownership) lets someone other than a trusted owner
// change what is in it: "<folder> is owned by uid N, not by root", "... is
// writable by its group", "... is writable by others". `isTarget`: the folder
// read itself, which is never safe for being sticky. Nothing when safe.
std::optional<std::string> folderOpenToOthers(const std::filesystem::path& folder,
                                              const FolderOwnership& ownership, bool isTarget,
                                              const TrustedOwners& owners = {});

// Walks `folder` from "/" without following a link blindly (a link a
// trusted owner owns is walked in turn): why the folder, one on the way or a
// link on the way is open to others, or cannot be examined ("<path> does
// not exist", "<path> is not a folder", "cannot examine <path>: <reason>").
// Nothing when every folder and link is safe.
std::optional<std::string> folderPathOpenToOthers(const std::filesystem::path& folder,
                                                  const TrustedOwners& owners);

// A file only trusted owners can change: a regular file (a link's target
// counts, walked like a folder) owned by one of them, writable by neither
// group nor others, in a folder that passes folderPathOpenToOthers.
struct TrustedFile {
  std::filesystem::path resolved;  // without links, "." or ".."
  std::uint64_t device = 0, inode = 0;
};
// The folder, file or link a check refused for its owner or its mode, as
// found: what words that say how to mend it are made from.
struct TrustFault {
  std::filesystem::path item;
  FolderOwnership ownership;
  bool link = false;  // `item` is a symbolic link (its owner was not trusted)
};
struct FileTrust {
  std::optional<TrustedFile> file;  // when trusted
  std::string problem;              // why not, otherwise
  // When the problem is an owner or a mode (not a missing or unreadable item).
  std::optional<TrustFault> fault;
};
FileTrust checkFileTrust(const std::filesystem::path& file, const TrustedOwners& owners);

// A folder held open (O_RDONLY | O_DIRECTORY), closed with its owner.
class OpenFolder {
 public:
  OpenFolder() = default;
  explicit OpenFolder(int fd) : fd_(fd) {}
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A bundle folder only trusted owners can change: the folder holding it
// passes folderPathOpenToOthers as the folder read, and the bundle and every
// entry in it is a folder or regular file (no link, no device) owned by a
// trusted owner and writable by neither group nor others; at most
// kBundleEntryLimit entries, kBundleDepthLimit levels below the bundle.
// The bundle is opened once, its entries walked through that descriptor
// (never following a link), and held: what uses it reads and loads through
// `folder`, the very folder checked, rather than resolving the path again.
inline constexpr int kBundleEntryLimit = 4096;
inline constexpr int kBundleDepthLimit = 32;
struct BundleTrust {
  OpenFolder folder;    // when trusted
  std::string problem;  // why not, otherwise
};
BundleTrust openTrustedBundle(const std::filesystem::path& bundle, const TrustedOwners& owners);
// The same check when nothing is read through the bundle afterwards.
std::optional<std::string> bundleOpenToOthers(const std::filesystem::path& bundle,
                                              const TrustedOwners& owners);

// Whether "others" may read the file through folders others may search (and
// no access control list could narrow that): what a caller without any
// privilege could read of it. False when it cannot be examined.
bool readableByEveryone(const std::filesystem::path& file);

}  // namespace platform::foundation
