// File-system operations: reads, atomic replacement, directory copies.
#include "platform/foundation/Files.h"

#include "platform/foundation/System.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {

// Failures no errno names.
enum class FileCondition { notARegularFile = 1, tooLarge };

// Gives the two conditions that no errno covers a std::error_code of their own, so FileError can
// carry them like any system error. Values outside the enum fall through to "file error".
class FileConditionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int condition) const override {
    switch (static_cast<FileCondition>(condition)) {
      case FileCondition::notARegularFile: return "not a regular file";
      case FileCondition::tooLarge: return "larger than allowed";
    }
    return "file error";
  }
};

// Error categories compare by address, so each code must refer to this one static object. A second
// instance would make equal conditions compare unequal.
const std::error_category& fileConditionCategory() {
  static const FileConditionCategory category;
  return category;
}

// Picks the kind with a two-way test: a condition added to the enum would be reported as tooLarge
// until it gets its own case here. The conditions start at 1 because an error_code with value 0
// counts as no error.
[[noreturn]] void throwCondition(FileCondition condition, std::string operation,
                                 const fs::path& path) {
  const FileErrorKind kind = condition == FileCondition::notARegularFile
                                 ? FileErrorKind::notARegularFile
                                 : FileErrorKind::tooLarge;
  throw FileError(kind, std::error_code(static_cast<int>(condition), fileConditionCategory()),
                  std::move(operation), path);
}

std::string describe(const std::string& operation, const fs::path& path,
                     const std::error_code& code) {
  std::string text = operation;
  text += ' ';
  text += path.string();
  text += ": ";
  text += code.message();
  return text;
}

// A value can be read as an errno only in the generic and system categories. In another category
// the number has its own meaning: 1 would wrongly become EPERM and so permissionDenied.
FileErrorKind kindForCode(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return FileError::kindForErrno(code.value());
  return FileErrorKind::other;
}

[[noreturn]] void throwCode(const std::error_code& code, std::string operation,
                            const fs::path& path) {
  throw FileError(kindForCode(code), code, std::move(operation), path);
}

[[noreturn]] void throwErrno(int error, std::string operation, const fs::path& path) {
  throw FileError::fromErrno(error, std::move(operation), path);
}

// Owns one descriptor and closes it on every way out, including when a throw helper unwinds the
// stack. A negative descriptor, from a failed open, is held but never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it. The destructor then sees -1 and does
  // nothing, so the number is not closed twice.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the loop advances by what was taken: of 10 bytes
// with 4 written, the next call offers the last 6. An interrupted call is repeated, and a size of
// 0 writes nothing. `path` serves only the error message.
void writeAll(int fd, const std::byte* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write", path);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Examines the item itself, not what a link leads to. On failure errno is left as lstat set it,
// and callers such as copyItem pass it straight to throwErrno, so nothing may run in between that
// could change it.
bool lstatItem(const fs::path& item, struct stat& st) noexcept {
  return ::lstat(item.c_str(), &st) == 0;
}

Date dateFromStat(const struct stat& st) {
  return Date::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Builds a name such as ".conf.txt.tmp.812.1b9d6bcd" for target "conf.txt", purpose "tmp" and
// process 812. The process number and eight random characters keep concurrent writers apart.
// Callers join it to the target's own folder, so the later rename stays within one directory.
std::string hiddenSiblingName(const fs::path& target, std::string_view purpose) {
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += purpose;
  name += '.';
  name += std::to_string(processIdentifier());
  name += '.';
  name += randomUUIDString().substr(0, 8);
  return name;
}

// A bare name such as "conf.txt" has an empty parent path, which cannot be opened as a directory,
// so "." stands in for it.
fs::path parentOrCurrent(const fs::path& item) {
  fs::path parent = item.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Flushes the directory entry, so that a finished rename also survives a crash. Failures are
// ignored because the new file is already in place by then, and an error would suggest the write
// had not happened.
void syncDirectory(const fs::path& directory) noexcept {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// The base class is initialised first, so describe reads the operation and path before the members
// move them away.
FileError::FileError(FileErrorKind kind, std::error_code code, std::string operation, fs::path path)
    : std::runtime_error(describe(operation, path, code)),
      kind_(kind),
      code_(code),
      operation_(std::move(operation)),
      path_(std::move(path)) {}

FileError FileError::fromErrno(int error, std::string operation, fs::path path) {
  return FileError(kindForErrno(error), std::error_code(error, std::generic_category()),
                   std::move(operation), std::move(path));
}

// Groups errno values by what a caller can act on; for example a read-only file system (EROFS)
// counts as permissionDenied. The kinds notARegularFile and tooLarge never come from here, only
// from throwCondition.
FileErrorKind FileError::kindForErrno(int error) noexcept {
  switch (error) {
    case EEXIST: return FileErrorKind::alreadyExists;
    case ENOENT: return FileErrorKind::notFound;
    case EACCES:
    case EPERM:
    case EROFS: return FileErrorKind::permissionDenied;
    case ENOTDIR: return FileErrorKind::notADirectory;
    case EISDIR: return FileErrorKind::isADirectory;
    case ENOTEMPTY: return FileErrorKind::directoryNotEmpty;
    case ENOSPC:
    case EDQUOT: return FileErrorKind::noSpace;
    default: return FileErrorKind::other;
  }
}

namespace files {

// A link whose target is missing still counts as existing. copyItem and moveItem rely on this to
// refuse a destination occupied by such a link.
bool exists(const path& item) noexcept {
  struct stat st {};
  return lstatItem(item, st);
}

bool isDirectory(const path& item) noexcept {
  struct stat st {};
  return ::stat(item.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const path& item) noexcept {
  struct stat st {};
  return ::stat(item.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void createDirectories(const path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throwCode(ec, "create directory", directory);
  // Checked apart from the library's own result, so a normal return means that a directory, or a
  // link to one, is there.
  if (!isDirectory(directory)) throwErrno(ENOTDIR, "create directory", directory);
}

path symbolicLinkDestination(const path& item) {
  fs::path current = item;
  // Each pass examines one item, so a chain of 39 links resolves on the fortieth pass, while 40
  // links, or a loop, run out and throw ELOOP.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    // An item that cannot be examined also ends the chain. That is how an absent end is returned,
    // so that writeAtomically can create it.
    if (!lstatItem(current, st) || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const fs::path link = fs::read_symlink(current, ec);
    if (ec) throwCode(ec, "follow link", current);
    // A relative link counts from the folder holding it: /a/l pointing to ../b/x gives /a/../b/x.
    // The ".." is left for the kernel to resolve.
    current = link.is_absolute() ? link : parentOrCurrent(current) / link;
  }
  throwErrno(ELOOP, "follow link", item);
}

void writeAtomically(const path& requested, std::span<const std::byte> bytes, SymbolicLinks links) {
  const fs::path target =
      links == SymbolicLinks::writeThrough ? symbolicLinkDestination(requested) : requested;
  if (links == SymbolicLinks::writeThrough) {
    struct stat st {};
    // The rename would put a regular file in place of a pipe or device, so that is refused before
    // anything is created. Both errors name the path the caller gave, not the links' end. An
    // absent target passes.
    if (lstatItem(target, st) && !S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) throwErrno(EISDIR, "write", requested);
      throwCondition(FileCondition::notARegularFile, "write", requested);
    }
  }
  const fs::path directory = parentOrCurrent(target);
  const fs::path temporary = directory / hiddenSiblingName(target, "tmp");
  mode_t mode = 0644;
  struct stat existing {};
  // An existing regular file passes its permission bits on to its replacement. stat follows links,
  // so when a link itself is replaced, the bits come from the file it leads to. A new file gets
  // 0644, less the umask.
  const bool keepMode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (keepMode) mode = existing.st_mode & 07777;

  // O_EXCL refuses a name already taken, links included. When a mode is to be kept the file starts
  // as 0600, so that contents meant for few are not readable by others before fchmod, which
  // ignores the umask, sets the exact bits.
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keepMode ? 0600 : mode));
  if (fd.get() < 0) throwErrno(errno, "write", target);
  try {
    if (keepMode && ::fchmod(fd.get(), mode) != 0) throwErrno(errno, "write", target);
    writeAll(fd.get(), bytes.data(), bytes.size(), target);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file with missing content.
    if (::fsync(fd.get()) != 0) throwErrno(errno, "write", target);
    // Closed by hand because close can still report a write error, which the destructor would
    // drop. Thrown here, it leaves the old target untouched.
    if (::close(fd.release()) != 0) throwErrno(errno, "write", target);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throwErrno(errno, "write", target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  syncDirectory(directory);
}

void writeAtomically(const path& target, std::string_view text, SymbolicLinks links) {
  writeAtomically(
      target,
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()),
      links);
}

std::vector<std::byte> readBytes(const path& file, std::optional<std::uintmax_t> maxBytes) {
  // Non-blocking: opening a named pipe for reading would otherwise wait for a writer.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throwErrno(errno, "read", file);
  // The type and size are taken from the open descriptor, not the path, so they describe the very
  // file that is read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, "read", file);
  if (S_ISDIR(st.st_mode)) throwErrno(EISDIR, "read", file);
  if (!S_ISREG(st.st_mode)) throwCondition(FileCondition::notARegularFile, "read", file);
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  // The limit is inclusive: with 10 allowed, 10 bytes pass and 11 throw. Testing before the
  // reserve below keeps an oversized file from claiming memory.
  if (maxBytes && size > *maxBytes) throwCondition(FileCondition::tooLarge, "read", file);
  std::vector<std::byte> out;
  out.reserve(static_cast<std::size_t>(size));
  std::byte buffer[65536];
  // Reads until end of file rather than for the reported size, which is only a hint: files under
  // /proc commonly report 0 yet have content.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "read", file);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
    // A file that grows while it is read stays within the limit too.
    if (maxBytes && out.size() > *maxBytes) throwCondition(FileCondition::tooLarge, "read", file);
  }
  return out;
}

// The bytes become the string unchanged: no encoding check, no line-end conversion, and embedded
// zero bytes are kept.
std::string readText(const path& file, std::optional<std::uintmax_t> maxBytes) {
  const auto bytes = readBytes(file, maxBytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void copyItem(const path& source, const path& destination) {
  struct stat st {};
  if (!lstatItem(source, st)) throwErrno(errno, "copy", source);
  if (files::exists(destination)) throwErrno(EEXIST, "copy", destination);
  std::error_code ec;
  // The type comes from lstat, so a link to a directory is copied as a link here and never
  // descended into.
  if (S_ISLNK(st.st_mode)) {
    fs::copy_symlink(source, destination, ec);
  } else if (S_ISDIR(st.st_mode)) {
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
  } else {
    // With no options set, copy_file itself fails if the destination has appeared since the check
    // above.
    fs::copy_file(source, destination, fs::copy_options::none, ec);
  }
  if (ec) throwCode(ec, "copy", destination);
}

void moveItem(const path& source, const path& destination) {
  // The kernel tests for the destination and renames in one step, so an item created at the last
  // moment is not overwritten.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
    return;
  int error = errno;
  // EINVAL can also mean a real mistake, such as moving a folder into itself. The plain rename
  // below then fails with it again, and it is thrown at the end.
  if (error == EINVAL || error == ENOSYS) {
    // The file system cannot refuse replacement itself: check, then rename.
    if (files::exists(destination)) throwErrno(EEXIST, "move", destination);
    if (!files::exists(source)) throwErrno(ENOENT, "move", source);
    if (::rename(source.c_str(), destination.c_str()) == 0) return;
    error = errno;
  }
  // rename cannot cross file systems. The source is removed only once copyItem has returned
  // without throwing, so a failed copy leaves it whole. copyItem also does its own check for an
  // existing destination.
  if (error == EXDEV) {
    copyItem(source, destination);
    removeItem(source);
    return;
  }
  throwErrno(error, "move", error == EEXIST ? destination : source);
}

void replaceItem(const path& target, const path& replacement) {
  struct stat replacementStat {};
  if (!lstatItem(replacement, replacementStat)) throwErrno(errno, "replace", replacement);
  struct stat targetStat {};
  if (!lstatItem(target, targetStat)) {
    if (::rename(replacement.c_str(), target.c_str()) != 0) throwErrno(errno, "replace", target);
    return;
  }
  // When neither item is a directory, a plain rename replaces the target in one step. rename
  // cannot put a directory over a file or over a folder with content, hence the exchange below for
  // those cases.
  if (!S_ISDIR(targetStat.st_mode) && !S_ISDIR(replacementStat.st_mode)) {
    if (::rename(replacement.c_str(), target.c_str()) != 0) throwErrno(errno, "replace", target);
    return;
  }
  // Swap the two in one step; the old item then sits at the replacement's path.
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    removeItemIfExists(replacement);
    return;
  }
  const int error = errno;
  // Only these two errors suggest that the exchange is unsupported. On others both items are still
  // where they were, so the error is thrown directly.
  if (error != EINVAL && error != ENOSYS) throwErrno(error, "replace", target);
  // No exchange on this file system: move the old item aside first.
  const fs::path aside = parentOrCurrent(target) / hiddenSiblingName(target, "old");
  if (::rename(target.c_str(), aside.c_str()) != 0) throwErrno(errno, "replace", target);
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    // Saved first, because the rename that puts the old item back may overwrite errno.
    const int renameError = errno;
    ::rename(aside.c_str(), target.c_str());
    throwErrno(renameError, "replace", target);
  }
  removeItemIfExists(aside);
}

void removeItem(const path& item) {
  // remove_all treats a missing item as success with a count of 0, so absence has to be detected
  // here to give notFound.
  if (!files::exists(item)) throwErrno(ENOENT, "remove", item);
  std::error_code ec;
  fs::remove_all(item, ec);
  if (ec) throwCode(ec, "remove", item);
}

bool removeItemIfExists(const path& item) noexcept {
  if (!files::exists(item)) return false;
  std::error_code ec;
  // On failure remove_all returns the largest value of its type, which also passes the test for
  // more than 0, so the error code must be tested too.
  return fs::remove_all(item, ec) > 0 && !ec;
}

std::vector<DirectoryEntry> contentsOfDirectory(const path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) throwCode(ec, "list", directory);
  std::vector<DirectoryEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    DirectoryEntry entry;
    entry.location = it->path();
    entry.name = entry.location.filename().string();
    struct stat st {};
    // An entry deleted since it was listed, or one that cannot be examined, stays in the result
    // with attributesReadable false instead of failing the whole listing.
    if (lstatItem(entry.location, st)) {
      entry.attributesReadable = true;
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.modificationDate = dateFromStat(st);
    }
    entries.push_back(std::move(entry));
  }
  // A failed increment turns the iterator into the end iterator, which finishes the loop. Without
  // this test a partial list would pass for a complete one.
  if (ec) throwCode(ec, "list", directory);
  // Names are compared byte by byte, not by locale, so "B" sorts before "a".
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<Date> modificationDate(const path& item) noexcept {
  struct stat st {};
  if (!lstatItem(item, st)) return std::nullopt;
  return dateFromStat(st);
}

void setModificationDate(const path& item, Date date) {
  const double sinceEpoch = date.timeIntervalSince1970();
  double whole = 0;
  const double fraction = std::modf(sinceEpoch, &whole);
  timespec times[2]{};
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole);
  long ns = static_cast<long>(fraction * 1e9);
  // modf cuts towards zero, so dates before 1970 give a negative fraction, which timespec does not
  // allow. For -1.25 the parts are -1 and -250000000 ns; borrowing a second makes them -2 and
  // 750000000, the same moment.
  if (ns < 0) {
    ns += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  times[1].tv_nsec = ns;
  if (::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throwErrno(errno, "set modification date", item);
}

std::uintmax_t fileSize(const path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throwErrno(errno, "size", file);
  return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace files

MappedFile MappedFile::open(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "map", file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, "map", file);
  if (S_ISDIR(st.st_mode)) throwErrno(EISDIR, "map", file);
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file gets no mapping: data() is null and size() 0, yet
  // isOpen() is true. Use isOpen(), not data(), to tell an empty file from none.
  if (size == 0) return MappedFile(nullptr, 0, true);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (address == MAP_FAILED) throwErrno(errno, "map", file);
  // The mapping outlives the descriptor, which closes on return.
  return MappedFile(static_cast<const std::byte*>(address), size, true);
}

// The source is emptied, so that only one object ever unmaps the region.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapped_ = false;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test, assigning an object to itself would unmap its region and lose the address.
  if (this != &other) {
    reset();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() noexcept {
  // Skips an empty file, which has no mapping. Clearing the fields afterwards makes a repeated
  // call harmless.
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace platform::foundation
