#pragma once

// File-system operations. Failures throw FileError, whose kind() tells the
// common cases apart (in particular alreadyExists for a move onto an existing
// item).

#include "platform/foundation/Date.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::foundation {

enum class FileErrorKind {
  alreadyExists,  // the destination item exists
  notFound,       // no such file or directory
  permissionDenied,
  notADirectory,
  isADirectory,
  directoryNotEmpty,
  noSpace,
  notARegularFile,  // a named pipe, a device, a socket where a file is read
  tooLarge,         // larger than the reader's limit
  other,
};

class FileError : public std::runtime_error {
 public:
  FileError(FileErrorKind kind, std::error_code code, std::string operation,
            std::filesystem::path path);

  FileErrorKind kind() const noexcept { return kind_; }
  std::error_code code() const noexcept { return code_; }
  const std::string& operation() const noexcept { return operation_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // e.g. "move /a/b: File exists"
  std::string message() const { return what(); }

  static FileError fromErrno(int error, std::string operation, std::filesystem::path path);
  static FileErrorKind kindForErrno(int error) noexcept;

 private:
  FileErrorKind kind_;
  std::error_code code_;
  std::string operation_;
  std::filesystem::path path_;
};

namespace files {

using std::filesystem::path;

// Never throw: false when the item is absent or cannot be examined.
bool exists(const path& item) noexcept;  // does not follow a final symbolic link
bool isDirectory(const path& item) noexcept;
bool isRegularFile(const path& item) noexcept;

// Creates the directory and any missing parents; an existing directory is fine.
void createDirectories(const path& directory);

// What an atomic write does with a symbolic link at its target.
enum class SymbolicLinks {
  replace,       // the link is replaced by a file
  writeThrough,  // the file the links lead to is replaced; the links stay
};

// Writes the bytes to a hidden temporary file beside `target`, flushes it to
// disk and renames it over `target`: readers see the old content or the new,
// never a part. The temporary is removed when anything fails. Writing
// through links, the file at the links' end must be a regular file or absent
// (notARegularFile otherwise).
void writeAtomically(const path& target, std::span<const std::byte> bytes,
                     SymbolicLinks links = SymbolicLinks::replace);
void writeAtomically(const path& target, std::string_view text,
                     SymbolicLinks links = SymbolicLinks::replace);
// Where a chain of symbolic links at `item` ends (relative links taken from
// their own folder); `item` itself when it is not a link. The end need not
// exist. Throws FileError (ELOOP) after 40 links.
path symbolicLinkDestination(const path& item);

// Reads a regular file, following links. Anything else is refused without
// waiting on it (isADirectory, notARegularFile: a named pipe opened for
// reading would block until a writer came), and with `maxBytes` a file
// larger than that (tooLarge).
std::string readText(const path& file, std::optional<std::uintmax_t> maxBytes = std::nullopt);
std::vector<std::byte> readBytes(const path& file,
                                 std::optional<std::uintmax_t> maxBytes = std::nullopt);

// Copies a file or a whole directory tree (symbolic links copied as links).
// Throws alreadyExists when `destination` exists.
void copyItem(const path& source, const path& destination);

// Moves an item without ever replacing one: throws FileError with kind
// alreadyExists when `destination` exists. Crosses file systems by copying.
void moveItem(const path& source, const path& destination);

// Replaces the item at `target` (file or directory) by `replacement` in one
// step, keeping no backup: `replacement` is gone afterwards. When `target`
// does not exist this is a plain move.
void replaceItem(const path& target, const path& replacement);

// Removes a file or a directory tree. Throws notFound when absent.
void removeItem(const path& item);
// Removes when present; false when there was nothing. Never throws.
bool removeItemIfExists(const path& item) noexcept;

struct DirectoryEntry {
  path location;                         // full path
  std::string name;                      // last path component
  bool attributesReadable = false;       // false: the entry vanished or cannot be examined
  bool isDirectory = false;              // of the entry itself (links not followed)
  std::optional<Date> modificationDate;  // content modification date, when readable
};

// Entries of a directory (no "." or ".."), sorted by name.
std::vector<DirectoryEntry> contentsOfDirectory(const path& directory);

// Content modification date of an item (links not followed); nothing when unreadable.
std::optional<Date> modificationDate(const path& item) noexcept;
void setModificationDate(const path& item, Date date);

std::uintmax_t fileSize(const path& file);

}  // namespace files

// A whole file mapped read-only and private. Move-only; unmaps on destruction.
class MappedFile {
 public:
  // Throws FileError when the file cannot be opened or mapped.
  static MappedFile open(const std::filesystem::path& file);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  bool isOpen() const noexcept { return mapped_; }

 private:
  MappedFile(const std::byte* data, std::size_t size, bool mapped)
      : data_(data), size_(size), mapped_(mapped) {}
  void reset() noexcept;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace platform::foundation
