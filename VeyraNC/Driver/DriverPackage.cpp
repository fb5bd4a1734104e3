// The driver package the application carries: its manifest, checks and unpacking.
#include "VeyraNC/Driver/DriverPackage.h"
#include "VeyraAudio/DriverFolders.h"

#include "platform/coreaudio/plugin/CoreFoundation.h"

#include "platform/foundation/SHA256.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <iterator>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Checks a driver package, puts its bundle in place, and builds the commands and messages around
// that. Both files are read into memory once, and the hash is compared before a tar header is
// parsed, so checking and unpacking use the same bytes. The plug-in folder is opened once and
// later steps go through its descriptor: old staging folders are removed, a new one is filled and
// synced, and one rename makes it the bundle. The remaining functions decide which folders and
// helper programs root may use, and start the audio host's user service as the person who ran the
// installer.
extern char** environ;

namespace veyra::nc {
namespace fs = std::filesystem;

namespace {

// Tar headers take one block of this size, and contents are padded up to a multiple of it.
constexpr std::size_t kBlock = 512;

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  // The source is left with -1, so exactly one of the two objects closes the descriptor.
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Tar text fields end at a NUL or at their full width, so a name of exactly 100 bytes has no
// terminator and the length must bound the scan.
std::string field(const char* data, std::size_t size) {
  std::size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  return std::string(data, n);
}

// Takes optional leading spaces, at least one octal digit, then only spaces or NULs up to the
// field's end. "0000755" followed by a NUL gives 493; an empty field, an 8, or digits after a
// space are refused.
std::uint64_t octal(const char* data, std::size_t size, const char* what) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < size && data[i] == ' ') ++i;
  bool any = false;
  for (; i < size && data[i] >= '0' && data[i] <= '7'; ++i) {
    // Above this bound, multiplying by 8 would drop high bits and turn a huge size into a small
    // one.
    if (value > (UINT64_MAX >> 3))
      throw DriverPackageRefused(std::string("corrupt tar header: ") + what);
    value = value * 8 + static_cast<std::uint64_t>(data[i] - '0');
    any = true;
  }
  for (; i < size; ++i) {
    if (data[i] != ' ' && data[i] != '\0')
      throw DriverPackageRefused(std::string("corrupt tar header: ") + what);
  }
  if (!any) throw DriverPackageRefused(std::string("corrupt tar header: ") + what);
  return value;
}

// A relative path made of plain names; answers it without a trailing slash.
std::string checkedMemberPath(std::string name) {
  if (name.empty()) throw DriverPackageRefused("an entry has no name");
  if (name.front() == '/')
    throw DriverPackageRefused("absolute path in package: " + escapedForDisplay(name));
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // One leading "./" is accepted, as many archives write it. What follows is still checked piece
  // by piece, so ".//x" is refused for its empty first piece.
  if (name.starts_with("./")) name.erase(0, 2);
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string piece = name.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") {
      throw DriverPackageRefused("entry escapes the bundle: " + escapedForDisplay(name));
    }
    start = end + 1;
  }
  const std::string bundle = kDriverBundleName;
  // The slash is part of the comparison, so a sibling such as "VeyraAudio.driver2/x" is not taken
  // for something inside the bundle.
  if (name != bundle && !name.starts_with(bundle + "/")) {
    throw DriverPackageRefused("entry outside " + bundle + ": " + escapedForDisplay(name));
  }
  return name == bundle ? std::string() : name.substr(bundle.size() + 1);
}

// Each record is "<length> <key>=<value>" and a newline, where the length counts the whole record,
// its own digits included. In "12 path=a/b\n" the length is 12 and the 8 characters after the
// space form the record. Without a path record the answer is empty and the next entry keeps its
// header name; of several, the last wins.
std::string paxPath(const std::string& records) {
  std::string path;
  std::size_t pos = 0;
  while (pos < records.size()) {
    const std::size_t space = records.find(' ', pos);
    if (space == std::string::npos) throw DriverPackageRefused("corrupt pax header");
    std::size_t length = 0;
    for (std::size_t i = pos; i < space; ++i) {
      // Stopping once the length passes the text's size keeps the multiplication below from
      // overflowing on a long run of digits.
      if (records[i] < '0' || records[i] > '9' || length > records.size()) {
        throw DriverPackageRefused("corrupt pax header");
      }
      length = length * 10 + static_cast<std::size_t>(records[i] - '0');
    }
    // The length must reach past its own digits, the space and the newline, stay inside the text
    // and end on a newline. This also makes `pos` advance on each round, so the loop ends.
    if (length <= space - pos + 1 || pos + length > records.size() ||
        records[pos + length - 1] != '\n') {
      throw DriverPackageRefused("corrupt pax header");
    }
    const std::string record = records.substr(space + 1, pos + length - space - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string::npos) throw DriverPackageRefused("corrupt pax header");
    const std::string key = record.substr(0, eq);
    if (key == "path") path = record.substr(eq + 1);
    if (key == "linkpath") throw DriverPackageRefused("links are not allowed in a package");
    pos += length;
  }
  return path;
}

}  // namespace

// Makes names from outside printable on one line: a newline becomes \x0a and the two bytes of "é"
// become \xc3\xa9. Backslashes are doubled, so a name that literally contains "\x0a" still looks
// different from one with a newline.
std::string escapedForDisplay(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Through a signed char, bytes from 0x80 up would be negative and index outside the digit
    // table.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Walks the archive header by header and answers entries whose offset and size lie inside `tar`;
// infoPlistBytes and unpack use them without another bounds check. Names are normalised but not
// compared with each other, so a repeated file comes through here and fails later at unpack's
// O_EXCL.
std::vector<DriverPackageEntry> readDriverPackageEntries(std::string_view tar) {
  const std::uint64_t total = tar.size();
  std::vector<DriverPackageEntry> entries;
  std::uint64_t offset = 0;
  std::string longName;
  std::uint64_t unpacked = 0;
  bool ended = false;
  while (offset + kBlock <= total) {
    const char* header = tar.data() + offset;
    offset += kBlock;
    // One zero block ends the archive and what follows is not looked at. An archive that stops
    // without one is refused as truncated.
    if (std::all_of(header, header + kBlock, [](char c) { return c == '\0'; })) {
      ended = true;
      break;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The checksum was computed with its own eight bytes, 148 to 155, taken as spaces, so they
      // are replaced the same way here.
      sum += (i >= 148 && i < 156) ? unsigned(' ') : static_cast<unsigned char>(header[i]);
    }
    if (octal(&header[148], 8, "checksum") != sum)
      throw DriverPackageRefused("corrupt tar header: checksum");
    const std::uint64_t size = octal(&header[124], 12, "size");
    // Comes before the rounding, where a size near the 64-bit maximum would wrap to a small
    // number.
    if (size > total) throw DriverPackageRefused("truncated package");
    // Rounds up to whole blocks: 0 stays 0, 512 stays 512 and 513 becomes 1024.
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (padded > total - offset) throw DriverPackageRefused("truncated package");
    const char type = header[156];
    const std::string magic = field(&header[257], 6);
    std::string name = field(&header[0], 100);
    if (magic == "ustar" && header[263] == '0') {  // POSIX: the prefix field extends the name
      const std::string prefix = field(&header[345], 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }

    if (type == 'x' || type == 'L') {  // the next entry's name, in the content
      // Bounds the copy made for a name; the package size limit alone would allow a far larger
      // one.
      if (size > 65536) throw DriverPackageRefused("corrupt tar header: oversized name");
      const std::string content(
          tar.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
      offset += padded;
      // The name waits in `longName` for the next ordinary header, which replaces its short name
      // with it and clears it. A second name header before that overwrites the first.
      longName = type == 'x' ? paxPath(content) : field(content.data(), content.size());
      continue;
    }
    if (!longName.empty()) {
      name = longName;
      longName.clear();
    }
    if (type == '1' || type == '2' || type == 'K')
      throw DriverPackageRefused("links are not allowed in a package: " + escapedForDisplay(name));

    DriverPackageEntry entry;
    // Runs on the final name, after the prefix field or a long name has been applied, so neither
    // can bring in a path that was not checked.
    entry.path = checkedMemberPath(name);
    const std::uint64_t mode = octal(&header[100], 8, "mode");
    // Any of the three execute bits counts. The rest of the mode is dropped, and unpack writes
    // files as 0755 or 0644 and nothing else.
    entry.executable = (mode & 0111) != 0;
    if (type == '5') {
      entry.kind = DriverPackageEntry::Kind::directory;
    } else if (type == '0' || type == '\0') {
      if (entry.path.empty()) throw DriverPackageRefused("the bundle itself is a file");
      entry.kind = DriverPackageEntry::Kind::file;
      entry.offset = offset;
      entry.size = size;
    } else {
      throw DriverPackageRefused("unsupported entry type '" + escapedForDisplay({&type, 1}) +
                                 "' for " + escapedForDisplay(name));
    }
    // Counts levels below the bundle: the bundle is 0, "Contents" is 1 and "Contents/Info.plist"
    // is 2.
    const std::size_t depth =
        entry.path.empty()
            ? 0
            : 1 + static_cast<std::size_t>(std::count(entry.path.begin(), entry.path.end(), '/'));
    if (depth > kDriverPackageDepthLimit)
      throw DriverPackageRefused("an entry lies deeper than " +
                                 std::to_string(kDriverPackageDepthLimit) +
                                 " levels in the bundle: " + escapedForDisplay(name));
    // Tested after each entry, and each size is at most the archive's own, so the sum cannot wrap
    // before the limit stops it.
    unpacked += entry.size;
    if (unpacked > kDriverUnpackedSizeLimit)
      throw DriverPackageRefused("the package unpacks to more than " +
                                 std::to_string(kDriverUnpackedSizeLimit) + " bytes");
    entries.push_back(entry);
    if (entries.size() > kDriverPackageEntryLimit)
      throw DriverPackageRefused("the package holds more than " +
                                 std::to_string(kDriverPackageEntryLimit) + " entries");
    offset += padded;
  }
  if (!ended) throw DriverPackageRefused("truncated package");
  if (entries.empty()) throw DriverPackageRefused("empty package");
  return entries;
}

// Reads a file named by the caller once, into memory, so later checks do not depend on what the
// path names by then. O_NOFOLLOW covers the last name only; links among the parent folders are
// followed.
std::string readHandedFile(const fs::path& file, std::uint64_t limit) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, must not wait.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) throw DriverPackageRefused(file.string() + " is a symbolic link");
    throw DriverPackageRefused("cannot open " + file.string() + ": " + std::strerror(error));
  }
  const Descriptor guard(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file examined is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw DriverPackageRefused(file.string() + " is not a regular file");
  const std::string tooLarge =
      file.string() + " is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw DriverPackageRefused(tooLarge);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw DriverPackageRefused("cannot read " + file.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    // The file can grow after its size was taken, so the limit is applied again to the bytes that
    // arrive.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) throw DriverPackageRefused(tooLarge);
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

DriverPackageInput DriverPackageInput::read(const fs::path& tar, const fs::path& manifest) {
  DriverPackageInput input;
  input.tar = tar;
  input.manifest = manifest;
  // The small manifest is read first, so a missing or oversized one is refused before the package
  // is loaded.
  input.manifestBytes = readHandedFile(manifest, kDriverManifestSizeLimit);
  input.tarBytes = readHandedFile(tar, kDriverPackageSizeLimit);
  return input;
}

namespace {

struct Manifest {
  std::string version, sha256;
};

// The parser's own messages quote the text they stopped at: none of them is shown.
Manifest parseManifest(const DriverPackageInput& input) {
  try {
    const auto json = nlohmann::json::parse(input.manifestBytes);
    return {json.at("version").get<std::string>(), json.at("sha256").get<std::string>()};
  } catch (const nlohmann::json::exception&) {
    throw DriverPackageRefused(input.manifest.string() +
                               " is not a manifest (JSON with the text members version and "
                               "sha256)");
  }
}

// The bytes of the bundle's Info.plist entry: no larger than a property list may be.
std::string_view infoPlistBytes(std::string_view tar, const DriverPackageEntry& entry) {
  constexpr auto kLimit =
      static_cast<std::uint64_t>(platform::coreaudio::plugin::kCFPropertyListMaxBytes);
  if (entry.size > kLimit)
    throw DriverPackageRefused("the package's Info.plist is larger than " + std::to_string(kLimit) +
                               " bytes");
  return tar.substr(static_cast<std::size_t>(entry.offset), static_cast<std::size_t>(entry.size));
}

// The entries of a package whose sha256 matched: the bundle's Info.plist must
// carry exactly the version the manifest announces (the application waits
// for that version to appear).
std::vector<DriverPackageEntry> checkedEntries(std::string_view tar, const Manifest& manifest) {
  namespace pi = platform::coreaudio::plugin;
  auto entries = readDriverPackageEntries(tar);
  // The first such entry is the one checked. A second one cannot take its place on disk, since
  // unpack refuses to create a file twice.
  const auto plist = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.kind == DriverPackageEntry::Kind::file && e.path == "Contents/Info.plist";
  });
  if (plist == entries.end()) throw DriverPackageRefused("the package has no Contents/Info.plist");
  const std::string_view bytes = infoPlistBytes(tar, *plist);
  pi::CFDataRef data =
      pi::CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       static_cast<pi::CFIndex>(bytes.size()));
  // The list is built only to learn whether the bytes parse, and is released at once; the version
  // is then read from the same bytes.
  pi::CFPropertyListRef list = pi::CFPropertyListCreateFromXMLData(nullptr, data);
  pi::CFRelease(data);
  if (list == nullptr)
    throw DriverPackageRefused(
        "the package's Info.plist is not a property list (or nests deeper "
        "than " +
        std::to_string(pi::kCFPropertyListMaxDepth) + " levels)");
  pi::CFRelease(list);
  const auto version = bundleShortVersion(bytes);
  if (!version)
    throw DriverPackageRefused("the package's Info.plist has no CFBundleShortVersionString");
  if (*version != manifest.version)
    throw DriverPackageRefused("the package holds driver version " + escapedForDisplay(*version) +
                               ", the manifest announces " + escapedForDisplay(manifest.version));
  return entries;
}

// A failure to put a sound package in place, with the path and the system's reason.
class InstallFailure : public std::runtime_error {
 public:
  // The path may hold names from the package: shown escaped.
  InstallFailure(const std::string& what, const std::string& path, int error)
      : std::runtime_error(what + " " + escapedForDisplay(path) + ": " + std::strerror(error)) {}
};

// A folder on the way to the plug-in folder that a root installer must not write through.
class UnsafeFolder : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the plug-in folder one name at a time from "/" and makes what is
// missing (mode 0755). Elevated, a symbolic link on the way or a folder open
// to other users is refused before anything below it is made or opened.
Descriptor openPlugInFolder(const fs::path& folder, bool elevated) {
  fs::path path = fs::absolute(folder).lexically_normal();
  // "/a/b/" has an empty last name. Dropping it makes "b" the last piece, so it is checked as the
  // plug-in folder itself.
  if (!path.has_filename()) path = path.parent_path();  // a trailing slash
  const auto check = [&](int fd, const fs::path& at, bool isPlugInFolder) {
    if (!elevated) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw InstallFailure("stat", at.string(), errno);
    const FolderOwnership ownership{static_cast<unsigned>(st.st_uid),
                                    static_cast<unsigned>(st.st_gid),
                                    static_cast<unsigned>(st.st_mode & 07777)};
    if (auto reason = folderOpenToOthers(at, ownership, isPlugInFolder))
      throw UnsafeFolder(*reason);
  };

  Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) throw InstallFailure("open", "/", errno);
  check(current.get(), "/", path == "/");
  fs::path at = "/";
  const fs::path relative = path.relative_path();
  for (auto name = relative.begin(); name != relative.end(); ++name) {
    at /= *name;
    const bool last = std::next(name) == relative.end();
    const int follow = elevated ? O_NOFOLLOW : 0;
    // O_PATH needs no read permission on the folder, so a parent that may only be passed through
    // does not stop the walk.
    Descriptor next(
        ::openat(current.get(), name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
    if (!next && errno == ENOENT) {
      // EEXIST means someone made the folder in the meantime; it is then opened and checked like
      // any other, and its mode is left alone.
      const bool made = ::mkdirat(current.get(), name->c_str(), 0755) == 0;
      if (!made && errno != EEXIST) throw InstallFailure("cannot make folder", at.string(), errno);
      // Opened for reading this time because fchmod does not work on an O_PATH descriptor.
      next = Descriptor(
          ::openat(current.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
      if (next && made && ::fchmod(next.get(), 0755) != 0)  // whatever the umask
        throw InstallFailure("cannot set the mode of", at.string(), errno);
    }
    if (!next) {
      // Saved first, because the fstatat below may overwrite errno. That call serves only to name
      // a symbolic link as the cause.
      const int error = errno;
      struct stat st {};
      if (elevated && ::fstatat(current.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        throw UnsafeFolder(at.string() + " is a symbolic link");
      throw InstallFailure("cannot open folder", at.string(), error);
    }
    check(next.get(), at, last);
    current = std::move(next);
  }
  return current;
}

// Removes `name` in the folder `dir` and, when it is a folder, everything in
// it, never following a symbolic link. It goes down one folder at a time and
// back up through "..", each checked to be the folder it came from, so it
// holds three descriptors however deep the tree. Answers whether it is gone.
bool removeTree(int dir, const std::string& name) {
  struct stat st {};
  // A name that is already absent counts as removed; any other error does not.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0;
  struct Level {
    std::string name;
    dev_t device;
    ino_t inode;
  };
  // Records the folders from the top down to the current one with device and inode, so the way
  // back through ".." can be compared. For a/b/c.txt it grows to a, b; c.txt goes, then b is
  // removed from a, and a last from `dir`.
  std::vector<Level> down{{name, st.st_dev, st.st_ino}};
  // The folder is looked at again once open: between the first look and the open, another one
  // could have taken its name.
  Descriptor current(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current || ::fstat(current.get(), &st) != 0 || st.st_ino != down.back().inode ||
      st.st_dev != down.back().device)
    return false;
  for (;;) {
    // Everything but folders goes; the first folder found is gone into.
    std::optional<std::string> folder;
    bool removedAny = false;
    {
      // closedir closes the descriptor it was given, hence the duplicate. The duplicate shares its
      // read position with `current`, so without the rewind a second pass would start at the end
      // and find nothing.
      DIR* listing = ::fdopendir(::dup(current.get()));
      if (listing == nullptr) return false;
      ::rewinddir(listing);
      while (const dirent* item = ::readdir(listing)) {
        const std::string child = item->d_name;
        if (child == "." || child == "..") continue;
        if (::fstatat(current.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Stops at the first folder and leaves the rest for a later pass, so just one listing is
        // open at a time.
        if (S_ISDIR(st.st_mode)) {
          folder = child;
          break;
        }
        // Stays true once anything was removed. A file that cannot be removed does not set it, so
        // the loop cannot spin on that file; removing the folder then fails and the answer is
        // false.
        removedAny = ::unlinkat(current.get(), child.c_str(), 0) == 0 || removedAny;
      }
      ::closedir(listing);
    }
    if (folder) {
      Descriptor next(::openat(current.get(), folder->c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next || ::fstat(next.get(), &st) != 0) return false;
      down.push_back({*folder, st.st_dev, st.st_ino});
      current = std::move(next);
      continue;
    }
    // Reading restarts until a pass removes nothing and finds no folder, and only then is the
    // folder treated as empty.
    if (removedAny) continue;  // a listing changed while read may have missed names
    const Level done = down.back();
    down.pop_back();
    if (down.empty()) {
      // Drops the last descriptor on the tree before its top folder is removed.
      current = Descriptor();
      return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
    }
    Descriptor up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up || ::fstat(up.get(), &st) != 0 || st.st_ino != down.back().inode ||
        st.st_dev != down.back().device)
      return false;  // moved meanwhile: nothing above it is touched
    current = std::move(up);
    if (::unlinkat(current.get(), done.name.c_str(), AT_REMOVEDIR) != 0) return false;
  }
}

// Staging folders of installs that never ended (killed, or cut short by a
// failure that could not clean up) go before a new one is made. Answers the
// words for any that could not be removed.
std::string sweepStaleStaging(int folder, const fs::path& shown) {
  const std::string prefix = std::string(".") + kDriverBundleName + ".new-";
  std::vector<std::string> stale;
  // Opening "." gives a readable descriptor with its own position, since `folder` may be O_PATH
  // and could not be listed.
  DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return {};
  while (const dirent* item = ::readdir(listing)) {
    const std::string name = item->d_name;
    // Names are gathered before any is removed, because changing a folder while reading it can
    // make the listing skip some.
    if (name.starts_with(prefix)) stale.push_back(name);
  }
  ::closedir(listing);
  std::string words;
  for (const auto& name : stale)
    if (!removeTree(folder, name))
      words += "; could not remove the leftover " + escapedForDisplay((shown / name).string());
  return words;
}

// Makes (or opens, when an earlier entry made it) the folder `name` in `dir`, mode 0755.
Descriptor folderIn(int dir, const std::string& name, const fs::path& shown) {
  // An existing folder is fine, since an archive may list a folder after files inside it or not at
  // all. If a file or a link has the name, the open below fails instead of going through it.
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST)
    throw InstallFailure("cannot make folder", shown.string(), errno);
  Descriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw InstallFailure("cannot open folder", shown.string(), errno);
  if (::fchmod(fd.get(), 0755) != 0)
    throw InstallFailure("cannot set the mode of", shown.string(), errno);
  return fd;
}

// Writes the entries into the staging folder through its descriptor: every
// name is made relative to its parent's descriptor and never follows a link.
void unpack(std::string_view tar, const std::vector<DriverPackageEntry>& entries, int staging,
            const fs::path& stagingPath) {
  for (const auto& entry : entries) {
    // The entry for the bundle itself: the staging folder already plays that part.
    if (entry.path.empty()) continue;
    const fs::path relative = entry.path;  // plain names only (checkedMemberPath)
    std::optional<Descriptor> parent;
    fs::path shown = stagingPath;
    for (auto name = relative.begin(); std::next(name) != relative.end(); ++name) {
      shown /= *name;
      // The old parent stays open until folderIn has returned, and assigning the new one closes
      // it, so depth does not add open descriptors. The walk starts again from the staging folder
      // for each entry.
      parent = folderIn(parent ? parent->get() : staging, name->string(), shown);
    }
    const int dir = parent ? parent->get() : staging;
    const std::string leaf = relative.filename().string();
    shown /= leaf;
    if (entry.kind == DriverPackageEntry::Kind::directory) {
      folderIn(dir, leaf, shown);
      continue;
    }
    const mode_t mode = entry.executable ? 0755 : 0644;
    // O_EXCL refuses a name that exists, so an archive holding the same file twice fails here and
    // nothing is overwritten.
    const Descriptor fd(
        ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) throw InstallFailure("cannot create", shown.string(), errno);
    // The mode given to openat is reduced by the umask: with 077 a 0644 file would become 0600,
    // and other users could not read the driver.
    if (::fchmod(fd.get(), mode) != 0)
      throw InstallFailure("cannot set the mode of", shown.string(), errno);
    std::string_view content =
        tar.substr(static_cast<std::size_t>(entry.offset), static_cast<std::size_t>(entry.size));
    while (!content.empty()) {
      // A write may take fewer bytes than offered; the rest goes round again. Zero bytes written
      // is treated as an I/O error, or the loop would not end.
      const ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw InstallFailure("cannot write", shown.string(), n < 0 ? errno : EIO);
      content.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

// An inode number is unique only within one file system, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::string> bundleShortVersion(std::string_view infoPlist) {
  return driver::bundleShortVersion(infoPlist);
}

// Nothing on disk is touched until the hash, the entries and the version have passed. From then on
// a failure leaves the installed bundle as it was, because the only step that changes it is the
// final rename. Failing to delete the old copy afterwards still counts as installed and is added
// to the message.
DriverInstallOutcome installDriverPackage(const DriverPackageInput& package,
                                          const fs::path& plugInFolder,
                                          const DriverInstallSeams& seams) {
  std::vector<DriverPackageEntry> entries;
  try {
    // The order matters: the tar is parsed only after its hash matched, so the parser works on the
    // very bytes the manifest describes.
    const Manifest manifest = parseManifest(package);
    // Only whether it matches is told: the caller may have named a file it cannot read.
    if (platform::foundation::sha256Hex(package.tarBytes) != manifest.sha256) {
      throw DriverPackageRefused(package.tar.string() + " does not match the sha256 in " +
                                 package.manifest.string());
    }
    try {
      entries = checkedEntries(package.tarBytes, manifest);
    } catch (const DriverPackageRefused&) {
      // What the package holds is told only to one who could read it.
      if (package.contentShown) throw;
      throw DriverPackageRefused(package.tar.string() +
                                 " is not a driver package this installer takes (what it holds "
                                 "is not shown: it is not readable by everyone)");
    }
  } catch (const DriverPackageRefused& refused) {
    return {DriverInstallerExit::refused, std::string("refused: ") + refused.what()};
  }

  const fs::path target = plugInFolder / kDriverBundleName;
  // Turns on the link and ownership checks of openPlugInFolder; an ordinary user may install into
  // a folder reached through links.
  const bool elevated = ::geteuid() == 0;
  Descriptor folder;
  try {
    folder = openPlugInFolder(plugInFolder, elevated);
  } catch (const UnsafeFolder& unsafe) {
    return {DriverInstallerExit::unsafeFolder, std::string("refused: ") + unsafe.what()};
  } catch (const std::exception& error) {
    return {DriverInstallerExit::failed, std::string("failed: ") + error.what()};
  }

  // Runs before the new staging folder exists, because that one has the same prefix and would be
  // removed as well.
  const std::string leftovers = sweepStaleStaging(folder.get(), plugInFolder);

  // The staging folder: a name nobody can guess, made by mkdtemp (mode 0700)
  // in the plug-in folder reached through its descriptor.
  std::string stagingName;
  Descriptor staging;
  struct stat made {};
  try {
    // mkdtemp takes a path and has no variant for a folder descriptor. Going through /proc/self/fd
    // makes it work in the folder that was opened and checked, even if its path has since been
    // given to another.
    std::string pattern =
        "/proc/self/fd/" + std::to_string(folder.get()) + "/." + kDriverBundleName + ".new-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw InstallFailure("cannot make a staging folder in", plugInFolder.string(), errno);
    stagingName = fs::path(pattern).filename().string();
    staging = Descriptor(::openat(folder.get(), stagingName.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Device and inode are remembered, so that the later steps can tell whether the name still
    // leads to this folder.
    if (!staging || ::fstat(staging.get(), &made) != 0)
      throw InstallFailure("cannot open", (plugInFolder / stagingName).string(), errno);
  } catch (const std::exception& error) {
    // The name is empty when mkdtemp itself failed. Otherwise the folder is still empty, and a
    // plain remove is enough.
    if (!stagingName.empty()) ::unlinkat(folder.get(), stagingName.c_str(), AT_REMOVEDIR);
    return {DriverInstallerExit::failed, std::string("failed: ") + error.what()};
  }
  std::string notes;
  // Whether the staging name still names the folder made above.
  const auto stagingStillOurs = [&] {
    struct stat now {};
    return ::fstatat(folder.get(), stagingName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(now, made);
  };

  try {
    // A caller's hook, run while the staging folder is still empty; what it throws is handled like
    // a failed install.
    if (seams.stagingMade) seams.stagingMade(plugInFolder / stagingName);
    unpack(package.tarBytes, entries, staging.get(), plugInFolder / stagingName);
    // mkdtemp made it 0700, which would keep everyone else out of the installed bundle.
    if (::fchmod(staging.get(), 0755) != 0)
      throw InstallFailure("cannot set the mode of", (plugInFolder / stagingName).string(), errno);
    // Everything written reaches the disk before its name is the bundle's: one sync.
    if (::syncfs(staging.get()) != 0)
      throw InstallFailure("cannot write", (plugInFolder / stagingName).string(), errno);
    // The rename goes by name, while the files were written through the descriptor. This compares
    // the two just before the name is used.
    if (!stagingStillOurs())
      throw std::runtime_error("the staging folder " + (plugInFolder / stagingName).string() +
                               " was replaced");
    struct stat installed {};
    // Links are not followed, so whatever has the bundle's name, a link or a plain file too, is
    // itself swapped out and then removed.
    if (::fstatat(folder.get(), kDriverBundleName, &installed, AT_SYMLINK_NOFOLLOW) == 0) {
      // Both names exist: exchange them in one step, then drop the old copy.
      if (::renameat2(folder.get(), stagingName.c_str(), folder.get(), kDriverBundleName,
                      RENAME_EXCHANGE) != 0)
        throw InstallFailure("cannot swap in", target.string(), errno);
      // After the exchange the staging name stands for the old bundle. If removal fails, that name
      // still has the staging prefix, and the next install's sweep tries again.
      if (!removeTree(folder.get(), stagingName))  // the old bundle
        notes += "; could not remove the old copy " +
                 escapedForDisplay((plugInFolder / stagingName).string());
    } else if (::renameat2(folder.get(), stagingName.c_str(), folder.get(), kDriverBundleName,
                           RENAME_NOREPLACE) != 0) {
      throw InstallFailure("cannot rename to", target.string(), errno);
    }
  } catch (const std::exception& error) {
    std::string words = std::string("failed: ") + error.what();
    // The error can contain paths from inside the package, so it is replaced by general words when
    // the content may not be shown.
    if (!package.contentShown) words = "failed: the package could not be put in place";
    // Cleans up only while the name leads to the folder made above; something else put there under
    // that name is left alone.
    if (stagingStillOurs() && !removeTree(folder.get(), stagingName))
      words += "; could not remove " + escapedForDisplay((plugInFolder / stagingName).string());
    return {DriverInstallerExit::failed, words + leftovers};
  }
  return {DriverInstallerExit::installed, "installed " + target.string() + leftovers + notes};
}

DriverInstallOutcome installDriverPackage(const fs::path& tar, const fs::path& manifest,
                                          const fs::path& plugInFolder) {
  DriverPackageInput input;
  try {
    input = DriverPackageInput::read(tar, manifest);
  } catch (const DriverPackageRefused& refused) {
    return {DriverInstallerExit::refused, std::string("refused: ") + refused.what()};
  }
  return installDriverPackage(input, plugInFolder);
}

namespace {

// Begins with a full stop because it is appended straight to the words that say what is wrong.
constexpr const char* kOnlyRootsPackage =
    ". Through pkexec only a package that belongs to root, in folders only root can change, is "
    "installed";

}  // namespace

// The stricter way in, for a package installed with root's rights on someone else's request.
// Owners and modes are checked first, then the files are read, then the common install runs; a
// trust failure has an exit code of its own.
DriverInstallOutcome installShippedDriverPackage(const fs::path& tar, const fs::path& manifest,
                                                 const fs::path& plugInFolder) {
  namespace pf = platform::foundation;
  // Both are checked before either is opened: what is said depends on
  // owners and modes alone, never on what a file holds.
  const auto tarTrust = pf::checkFileTrust(tar, pf::TrustedOwners::rootOnly());
  if (!tarTrust.file)
    return {
        DriverInstallerExit::untrustedPackage,
        "refused: untrusted package: " + escapedForDisplay(tarTrust.problem) + kOnlyRootsPackage};
  const auto manifestTrust = pf::checkFileTrust(manifest, pf::TrustedOwners::rootOnly());
  if (!manifestTrust.file)
    return {DriverInstallerExit::untrustedPackage,
            "refused: untrusted package: " + escapedForDisplay(manifestTrust.problem) +
                kOnlyRootsPackage};
  DriverPackageInput input;
  try {
    // The resolved paths are opened, because readHandedFile refuses a link as the last name.
    input = DriverPackageInput::read(tarTrust.file->resolved, manifestTrust.file->resolved);
  } catch (const DriverPackageRefused& refused) {
    return {DriverInstallerExit::refused, std::string("refused: ") + refused.what()};
  }
  // The given paths are put back so that later messages show the names the caller knows.
  input.tar = tar;
  input.manifest = manifest;
  // Both files must be readable by everyone. If one is not, details of the content stay out of the
  // messages, which go to a person who may lack the right to read it.
  input.contentShown = pf::readableByEveryone(tar) && pf::readableByEveryone(manifest);
  return installDriverPackage(input, plugInFolder);
}

// The argument is escaped because it comes from the caller and is printed on a terminal or in a
// log.
std::string pkexecArgumentRefusal(std::string_view argument) {
  return "refused: through pkexec the installer takes no argument (it installs only " +
         (fs::path(kShippedDriverPackageFolder) / kDriverPackageFileName).string() + " into " +
         kDefaultDriverPlugInFolder + "), and it was given \"" + escapedForDisplay(argument) + "\"";
}

// Replaces limits inherited from the caller with fixed ones, which child processes inherit in
// turn. A small file size limit, for example, could cut the unpacking short.
void setInstallerResourceLimits() {
  const auto set = [](int resource, rlim_t wanted) {
    rlimit limit{wanted, wanted};
    if (::setrlimit(resource, &limit) == 0) return;
    if (::getrlimit(resource, &limit) != 0) return;
    // Reached when both limits could not be set, as when an ordinary user's hard limit is too low.
    // With 1024 wanted and a hard limit of 512 the soft limit becomes 512; if that fails too, the
    // old limits stay.
    limit.rlim_cur =
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted) ? wanted : limit.rlim_max;
    (void)::setrlimit(resource, &limit);
  };
  set(RLIMIT_STACK, rlim_t(8) << 20);
  set(RLIMIT_FSIZE, RLIM_INFINITY);
  set(RLIMIT_NOFILE, 1024);
}

std::vector<std::string> sudoInstallerCommand(const fs::path& installer, const fs::path& tar,
                                              const fs::path& manifest) {
  // "--" ends the options, so a path that begins with a dash is still taken as a path.
  return {"sudo", installer.string(), "--", tar.string(), manifest.string()};
}

// Tells in advance whether an elevated install would be accepted; openWithSystemInstaller asks
// before it starts pkexec.
bool pkexecInstallsPackageIn(const fs::path& resources, const fs::path& shipped) {
  namespace pf = platform::foundation;
  std::error_code error;
  // Compares the folders themselves, not their spelling, so a link to the shipped folder counts as
  // the same. If either is missing the answer is false.
  if (!fs::equivalent(resources, shipped, error) || error) return false;
  return pf::checkFileTrust(shipped / kDriverPackageFileName, pf::TrustedOwners::rootOnly()).file &&
         pf::checkFileTrust(shipped / kDriverManifestFileName, pf::TrustedOwners::rootOnly()).file;
}

// There are two forms: a direct run names the folder and both files, while the elevated one passes
// nothing, because installShippedDriverPackage works with the shipped package.
// pkexecArgumentRefusal words the answer to an elevated call that has arguments.
std::vector<std::string> driverInstallerCommand(const fs::path& installer, const fs::path& tar,
                                                const fs::path& manifest,
                                                const fs::path& plugInFolder, bool folderWritable) {
  if (!folderWritable)  // the elevated installer takes nothing but the shipped package
    return {"/usr/bin/pkexec", "--disable-internal-agent", installer.string()};
  return {installer.string(), "--plug-in-folder", plugInFolder.string(), "--",
          tar.string(),       manifest.string()};
}

// A folder that is missing can be made if its nearest existing parent is writable: for /opt/a/b
// with only /opt present, /opt is tested. A relative path of which nothing exists ends empty and
// counts as not writable.
bool plugInFolderWritable(const fs::path& plugInFolder) {
  fs::path probe = plugInFolder;
  std::error_code error;
  while (!probe.empty() && !fs::exists(probe, error)) {
    const fs::path parent = probe.parent_path();
    // The root is its own parent, so without this stop the climb would not end there.
    if (parent == probe) break;
    probe = parent;
  }
  return !probe.empty() && ::access(probe.c_str(), W_OK) == 0;
}

// Joins words so that a hint can be pasted into a shell. Plain words stay as they are, which keeps
// common commands readable; an empty word becomes '' so it is not lost.
std::string shellLine(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    if (!word.empty() && word.find_first_of(" \t\n'\"\\$`*?;&|<>()#~") == std::string::npos) {
      text += word;
      continue;
    }
    text += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

namespace {

std::string userName(unsigned uid) {
  // getpwuid may reuse its storage on the next call, so the name is copied into the returned
  // string right here. An id without an entry is shown as a number.
  if (const passwd* user = ::getpwuid(static_cast<uid_t>(uid))) return user->pw_name;
  return "uid " + std::to_string(uid);
}

std::string groupName(unsigned gid) {
  if (const group* g = ::getgrgid(static_cast<gid_t>(gid))) return g->gr_name;
  return "gid " + std::to_string(gid);
}

}  // namespace

// Reports one fault, the owner before the mode, because an untrusted owner could change the mode
// back. The commands go through shellLine, so paths with blanks can be pasted.
std::string trustFaultText(const platform::foundation::TrustFault& fault,
                           const platform::foundation::TrustedOwners& owners) {
  const std::string item = fault.item.string();
  const auto& o = fault.ownership;
  const auto administrator = [](const std::vector<std::string>& command) {
    return ": an administrator can run `" + shellLine(command) + "`";
  };
  if (!owners.trusts(o.owner)) {
    std::string trusted = "root";
    if (owners.user && *owners.user != 0) trusted += " or " + userName(*owners.user);
    std::vector<std::string> chown{"chown"};
    // Plain chown would change what the link points to; with -h it changes the link itself, which
    // is what was found at fault.
    if (fault.link) chown.push_back("-h");
    chown.insert(chown.end(), {"root", item});
    return item + " belongs to " + userName(o.owner) + ", not to " + trusted + administrator(chown);
  }
  const bool group = (o.mode & 0020) != 0, others = (o.mode & 0002) != 0;
  // With mode 01777 the others bit is set and so is the sticky bit, so no chmod is suggested. This
  // has to come before the general cases, which would suggest one.
  if (others && (o.mode & S_ISVTX) != 0)  // a shared folder such as /tmp: no one should close it
    return item + " is a shared folder everyone may write";
  if (group && others)
    return item + " is writable by its group " + groupName(o.group) + " and by others" +
           administrator({"chmod", "go-w", item});
  // For example 0775: bit 0020 is set and 0002 is not, so the command is chmod g-w.
  if (group)
    return item + " is writable by its group " + groupName(o.group) +
           administrator({"chmod", "g-w", item});
  if (others) return item + " is writable by others" + administrator({"chmod", "o-w", item});
  return item + " can be changed by others";
}

// Foretells, without changing anything, what an elevated install would refuse, and adds a command
// that mends it where there is one. It must keep the same rules as openPlugInFolder, or the advice
// and the install would disagree.
std::optional<std::string> rootInstallRefusal(const fs::path& plugInFolder) {
  fs::path path = fs::absolute(plugInFolder).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // a trailing slash
  // As openPlugInFolder walks it when elevated: every folder that exists is
  // checked, none may be a link; what is missing the installer makes itself.
  fs::path at = "/";
  const fs::path relative = path.relative_path();
  auto name = relative.begin();
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // If this folder is missing, so is all below it, and its parents have already passed.
      if (errno == ENOENT) return std::nullopt;
      return "cannot examine " + at.string() + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode))
      return at.string() + " is a symbolic link, and the installer writes through no link";
    if (!S_ISDIR(st.st_mode)) return at.string() + " is not a folder";
    const FolderOwnership ownership{static_cast<unsigned>(st.st_uid),
                                    static_cast<unsigned>(st.st_gid),
                                    static_cast<unsigned>(st.st_mode & 07777)};
    if (folderOpenToOthers(at, ownership, at == path))
      return trustFaultText({at, ownership}, platform::foundation::TrustedOwners::rootOnly());
    // Comes after the checks, so the last folder is examined too. For /usr/lib/x the order is /,
    // /usr, /usr/lib, /usr/lib/x.
    if (name == relative.end()) return std::nullopt;
    at /= *name++;
  }
}

// A fixed list takes the place of PATH, which the invoking user could have set.
const std::vector<fs::path>& rootHelperFolders() {
  static const std::vector<fs::path> folders{"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  return folders;
}

std::optional<fs::path> rootHelperPath(std::string_view name,
                                       const std::vector<fs::path>& folders) {
  namespace pf = platform::foundation;
  // A slash would let the name lead out of the listed folders.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& folder : folders) {
    const fs::path program = folder / std::string(name);
    struct stat st {};
    // Skips folders without the program. One that is there but fails the trust or execute check
    // does not end the search either; the next folder is tried.
    if (::lstat(program.c_str(), &st) != 0) continue;
    const auto trust = pf::checkFileTrust(program, pf::TrustedOwners::rootOnly());
    // Answers the path as found, not the resolved one, so a program that chooses its task by the
    // name it was called with still sees that name.
    if (trust.file && ::access(trust.file->resolved.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

// All four helpers or none: the first that is not found ends the search, and only that one is
// named in `missing`.
std::optional<RootHelpers> RootHelpers::find(const std::vector<fs::path>& folders,
                                             std::string* missing) {
  RootHelpers helpers;
  for (auto [name, into] :
       {std::pair{"timeout", &helpers.timeout}, std::pair{"runuser", &helpers.runuser},
        std::pair{"env", &helpers.env}, std::pair{"systemctl", &helpers.systemctl}}) {
    const auto found = rootHelperPath(name, folders);
    if (!found) {
      if (missing != nullptr) {
        std::string where;
        for (const auto& folder : folders) where += (where.empty() ? "" : ", ") + folder.string();
        *missing = std::string("no ") + name + " that only root can change in " + where;
      }
      return std::nullopt;
    }
    *into = *found;
  }
  return helpers;
}

namespace {

// Both commands share one prefix, so the check and the start reach the same user's service manager
// with the same time limit.
AudioHostServiceCommands withVerbs(const std::vector<std::string>& prefix) {
  AudioHostServiceCommands c{prefix, prefix};
  c.isActive.insert(c.isActive.end(), {"is-active", "--quiet", kAudioHostUnit});
  c.enableNow.insert(c.enableNow.end(), {"enable", "--now", kAudioHostUnit});
  return c;
}

fs::path runtimeFolderOf(unsigned uid) { return fs::path("/run/user") / std::to_string(uid); }

}  // namespace

AudioHostServiceCommands audioHostServiceCommands() {
  // The names are looked up through PATH, which is fine for a user acting for themselves.
  // `timeout` ends a systemctl that hangs after 10 seconds.
  return withVerbs({"timeout", "10", "systemctl", "--user"});
}

// Root's variant. `timeout` stays outermost so that it covers the change of user as well. `env -i`
// drops the inherited variables and passes on two, among them XDG_RUNTIME_DIR, by which systemctl
// finds the user's manager: /run/user/1000 for uid 1000.
AudioHostServiceCommands audioHostServiceCommands(const InvokingUser& user,
                                                  const RootHelpers& helpers) {
  return withVerbs({helpers.timeout.string(), "10", helpers.runuser.string(), "-u", user.name, "--",
                    helpers.env.string(), "-i", kRootHelperPath,
                    "XDG_RUNTIME_DIR=" + runtimeFolderOf(user.uid).string(),
                    helpers.systemctl.string(), "--user"});
}

std::optional<InvokingUser> invokingUser(const char* pkexecUid, const char* sudoUid) {
  // pkexec's value wins whenever it is set, even if it turns out to be unusable; sudo's is then
  // not tried.
  const char* text = pkexecUid != nullptr ? pkexecUid : sudoUid;
  if (text == nullptr || *text == '\0') return std::nullopt;
  // strtoul would accept leading blanks and signs, and would turn "-1" into a huge number, so
  // anything but digits is refused first.
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  // Root is refused as an invoking user. 0xFFFFFFFF is refused too, since as a uid_t it is -1,
  // which system calls read as "no user".
  if (errno != 0 || n == 0 || n > 0xFFFFFFFEUL) return std::nullopt;
  const passwd* user = ::getpwuid(static_cast<uid_t>(n));
  if (user == nullptr) return std::nullopt;
  return InvokingUser{user->pw_name, static_cast<unsigned>(n)};
}

HostServiceStart HostServiceStart::forThisProcess(std::optional<InvokingUser> user) {
  HostServiceStart how;
  how.asRoot = ::geteuid() == 0;
  how.user = std::move(user);
  // A relative value is ignored, since it would depend on the current folder. The folder then
  // keeps its default.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && fs::path(runtime).is_absolute())
    how.runtimeFolder = runtime;
  return how;
}

// Answers the exit code, or -1 when the command is empty, could not be started or waited for, or
// was ended by a signal. ensureAudioHostServiceRunning tells the two kinds apart when it words a
// failure.
int runCommandQuietly(const std::vector<std::string>& command,
                      const std::vector<std::string>* environment) {
  if (command.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    // With a given environment there is no search, so a bare name would be looked for in the
    // current folder; it counts as not run.
    if (!fs::path(command.front()).is_absolute()) return -1;
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // With an environment of its own: the program's own path, executed as it
  // is (execve), no search.
  const int spawned =
      environment != nullptr
          ? ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
          : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Answers one line of text for each outcome and has no separate failure code, so the caller can
// print it after an install that has already succeeded. It asks whether the unit is active before
// it enables it.
std::string ensureAudioHostServiceRunning(const HostServiceStart& how) {
  const std::string unit = kAudioHostUnit;
  // Both actions can be replaced through `how`; the defaults look for the manager's socket and run
  // real commands.
  const auto managerRuns = how.managerRuns ? how.managerRuns : [](const fs::path& runtime) {
    std::error_code ignored;
    return !runtime.empty() && fs::exists(runtime / "systemd/private", ignored);
  };
  const auto run = how.run ? how.run
                           : [](const std::vector<std::string>& command,
                                const std::vector<std::string>* environment) {
                               return runCommandQuietly(command, environment);
                             };
  const std::string applicationStarts =
      "Veyra NC starts veyra-audio-host itself when it finds no “Veyra Audio”";
  AudioHostServiceCommands commands;
  // As root, the helpers get this single variable and nothing from the caller. For an ordinary
  // user `environment` stays null, and the command inherits this process's own.
  const std::vector<std::string> helperEnvironment{kRootHelperPath};
  const std::vector<std::string>* environment = nullptr;
  std::string asWhom;  // who runs the command that starts it by hand
  if (how.asRoot) {
    // Root's own user manager hosts nobody's driver: only the invoking user's is started.
    if (!how.user)
      return "started no veyra-audio-host: as root the installer starts only the host of the "
             "user who ran it through sudo or pkexec; each user starts theirs with `systemctl "
             "--user enable --now " +
             unit + "`, or " + applicationStarts;
    // Checked before the helpers are searched, so a person without a running manager is not told
    // about a missing program that would not have helped.
    if (!managerRuns(runtimeFolderOf(how.user->uid)))
      return "no user service manager runs for " + how.user->name + ": " + applicationStarts;
    std::string missing;
    const auto helpers = RootHelpers::find(how.helperFolders, &missing);
    if (!helpers) return "could not start " + unit + " for " + how.user->name + ": " + missing;
    asWhom = " as " + how.user->name;
    commands = audioHostServiceCommands(*how.user, *helpers);
    environment = &helperEnvironment;
  } else {
    if (!managerRuns(how.runtimeFolder))
      return "no user service manager runs: " + applicationStarts;
    commands = audioHostServiceCommands();
  }
  // An active unit is left as it is; whether it is also enabled for the next login is not looked
  // at.
  if (run(commands.isActive, environment) == 0) return unit + " is running";
  const int status = run(commands.enableNow, environment);
  if (status == 0) return "enabled and started " + unit;
  // A negative status has no exit code to show, so it is left out. The hint gives the plain
  // command, to be run as the user in question when root is asking.
  return "could not start " + unit + (status < 0 ? "" : " (exit " + std::to_string(status) + ")") +
         "; start it" + asWhom + " with: systemctl --user enable --now " + unit;
}

}  // namespace veyra::nc
