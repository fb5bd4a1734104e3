// The driver package the application carries: its manifest, checks and unpacking.
#include "VeyraNC/Driver/DriverPackage.h"

#include "platform/coreaudio/plugin/CoreFoundation.h"

#include "platform/foundation/SHA256.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veyra::nc {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;

std::string field(const char* data, std::size_t size) {
  std::size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  return std::string(data, n);
}

std::uint64_t octal(const char* data, std::size_t size, const char* what) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < size && data[i] == ' ') ++i;
  bool any = false;
  for (; i < size && data[i] >= '0' && data[i] <= '7'; ++i) {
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
  if (name.front() == '/') throw DriverPackageRefused("absolute path in package: " + name);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.starts_with("./")) name.erase(0, 2);
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string piece = name.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") {
      throw DriverPackageRefused("entry escapes the bundle: " + name);
    }
    start = end + 1;
  }
  const std::string bundle = kDriverBundleName;
  if (name != bundle && !name.starts_with(bundle + "/")) {
    throw DriverPackageRefused("entry outside " + bundle + ": " + name);
  }
  return name == bundle ? std::string() : name.substr(bundle.size() + 1);
}

std::string paxPath(const std::string& records) {
  std::string path;
  std::size_t pos = 0;
  while (pos < records.size()) {
    const std::size_t space = records.find(' ', pos);
    if (space == std::string::npos) throw DriverPackageRefused("corrupt pax header");
    std::size_t length = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (records[i] < '0' || records[i] > '9' || length > records.size()) {
        throw DriverPackageRefused("corrupt pax header");
      }
      length = length * 10 + static_cast<std::size_t>(records[i] - '0');
    }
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

std::vector<DriverPackageEntry> readDriverPackageEntries(const fs::path& tar) {
  std::ifstream in(tar, std::ios::binary);
  if (!in) throw DriverPackageRefused("cannot read " + tar.string());
  in.seekg(0, std::ios::end);
  const auto total = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);

  std::vector<DriverPackageEntry> entries;
  std::array<char, kBlock> header{};
  std::uint64_t offset = 0;
  std::string longName;
  bool ended = false;
  while (offset + kBlock <= total) {
    in.read(header.data(), kBlock);
    if (!in) throw DriverPackageRefused("truncated package");
    offset += kBlock;
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
      ended = true;
      break;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      sum += (i >= 148 && i < 156) ? unsigned(' ') : static_cast<unsigned char>(header[i]);
    }
    if (octal(&header[148], 8, "checksum") != sum)
      throw DriverPackageRefused("corrupt tar header: checksum");
    const std::uint64_t size = octal(&header[124], 12, "size");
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
      if (size > 65536) throw DriverPackageRefused("corrupt tar header: oversized name");
      std::string content(static_cast<std::size_t>(size), '\0');
      in.read(content.data(), static_cast<std::streamsize>(size));
      in.seekg(static_cast<std::streamoff>(offset + padded));
      if (!in) throw DriverPackageRefused("truncated package");
      offset += padded;
      longName = type == 'x' ? paxPath(content) : field(content.data(), content.size());
      continue;
    }
    if (!longName.empty()) {
      name = longName;
      longName.clear();
    }
    if (type == '1' || type == '2' || type == 'K')
      throw DriverPackageRefused("links are not allowed in a package: " + name);

    DriverPackageEntry entry;
    entry.path = checkedMemberPath(name);
    const std::uint64_t mode = octal(&header[100], 8, "mode");
    entry.executable = (mode & 0111) != 0;
    if (type == '5') {
      entry.kind = DriverPackageEntry::Kind::directory;
    } else if (type == '0' || type == '\0') {
      if (entry.path.empty()) throw DriverPackageRefused("the bundle itself is a file");
      entry.kind = DriverPackageEntry::Kind::file;
      entry.offset = offset;
      entry.size = size;
    } else {
      throw DriverPackageRefused(std::string("unsupported entry type '") + type + "' for " + name);
    }
    entries.push_back(entry);
    offset += padded;
    in.seekg(static_cast<std::streamoff>(offset));
  }
  if (!ended) throw DriverPackageRefused("truncated package");
  if (entries.empty()) throw DriverPackageRefused("empty package");
  return entries;
}

namespace {

struct Manifest {
  std::string version, sha256;
};

Manifest readManifest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw DriverPackageRefused("cannot read manifest " + file.string());
  try {
    const auto json = nlohmann::json::parse(in);
    return {json.at("version").get<std::string>(), json.at("sha256").get<std::string>()};
  } catch (const nlohmann::json::exception& error) {
    throw DriverPackageRefused(std::string("unreadable manifest: ") + error.what());
  }
}

// The bytes of one small file entry of the tar (an Info.plist).
std::string readEntry(const fs::path& tar, const DriverPackageEntry& entry) {
  constexpr std::uint64_t kLimit = 1 << 20;
  if (entry.size > kLimit) throw DriverPackageRefused("oversized " + entry.path);
  std::ifstream in(tar, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(entry.size), '\0');
  in.seekg(static_cast<std::streamoff>(entry.offset));
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw DriverPackageRefused("cannot read " + entry.path);
  return bytes;
}

[[noreturn]] void failWithErrno(const std::string& what) {
  throw fs::filesystem_error(what, std::error_code(errno, std::generic_category()));
}

void unpack(const fs::path& tar, const std::vector<DriverPackageEntry>& entries,
            const fs::path& staging) {
  if (::mkdir(staging.c_str(), 0755) != 0) failWithErrno("mkdir " + staging.string());
  std::ifstream in(tar, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot reopen package", tar,
                               std::make_error_code(std::errc::io_error));
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : entries) {
    if (entry.path.empty()) continue;
    const fs::path target = staging / entry.path;
    fs::create_directories(
        target.parent_path());  // inside the fresh staging folder: plain names only
    if (entry.kind == DriverPackageEntry::Kind::directory) {
      fs::create_directories(target);
      continue;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          entry.executable ? 0755 : 0644);
    if (fd < 0) failWithErrno("create " + target.string());
    in.seekg(static_cast<std::streamoff>(entry.offset));
    std::uint64_t left = entry.size;
    bool ok = true;
    while (ok && left > 0) {
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      in.read(buffer.data(), static_cast<std::streamsize>(chunk));
      ok =
          static_cast<bool>(in) && ::write(fd, buffer.data(), chunk) == static_cast<ssize_t>(chunk);
      left -= chunk;
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) throw fs::filesystem_error("write", target, std::make_error_code(std::errc::io_error));
  }
}

}  // namespace

std::optional<std::string> bundleShortVersion(std::string_view infoPlist) {
  namespace pi = platform::coreaudio::plugin;
  pi::CFDataRef data =
      pi::CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(infoPlist.data()),
                       static_cast<pi::CFIndex>(infoPlist.size()));
  if (data == nullptr) return std::nullopt;
  pi::CFPropertyListRef list = pi::CFPropertyListCreateFromXMLData(nullptr, data);
  pi::CFRelease(data);
  if (list == nullptr) return std::nullopt;
  std::optional<std::string> version;
  if (pi::CFGetTypeID(list) == pi::CFDictionaryGetTypeID()) {
    pi::CFStringRef key = pi::CFStringCreateWithCString(nullptr, "CFBundleShortVersionString",
                                                        pi::kCFStringEncodingUTF8);
    pi::CFTypeRef value = pi::CFDictionaryGetValue(static_cast<pi::CFDictionaryRef>(list), key);
    if (value != nullptr && pi::CFGetTypeID(value) == pi::CFStringGetTypeID()) {
      const auto text = static_cast<pi::CFStringRef>(value);
      std::vector<char> buffer(static_cast<std::size_t>(pi::CFStringGetLength(text)) * 4 + 1);
      if (pi::CFStringGetCString(text, buffer.data(), static_cast<pi::CFIndex>(buffer.size()),
                                 pi::kCFStringEncodingUTF8))
        version = std::string(buffer.data());
    }
    pi::CFRelease(key);
  }
  pi::CFRelease(list);
  return version;
}

DriverInstallOutcome installDriverPackage(const fs::path& tar, const fs::path& manifestFile,
                                          const fs::path& plugInFolder) {
  std::vector<DriverPackageEntry> entries;
  try {
    const Manifest manifest = readManifest(manifestFile);
    std::string actual;
    try {
      actual = platform::foundation::sha256HexOfFile(tar);
    } catch (const std::exception&) {
      throw DriverPackageRefused("cannot read package " + tar.string());
    }
    if (actual != manifest.sha256) {
      throw DriverPackageRefused("package sha256 " + actual + " does not match the manifest's " +
                                 manifest.sha256);
    }
    entries = readDriverPackageEntries(tar);
    const bool hasPlist =
        std::any_of(entries.begin(), entries.end(), [](const DriverPackageEntry& e) {
          return e.kind == DriverPackageEntry::Kind::file && e.path == "Contents/Info.plist";
        });
    if (!hasPlist) throw DriverPackageRefused("the package has no Contents/Info.plist");
    // The bundle must be the version the manifest announces: the application
    // waits for exactly that version to appear.
    const auto plist = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
      return e.kind == DriverPackageEntry::Kind::file && e.path == "Contents/Info.plist";
    });
    const auto version = bundleShortVersion(readEntry(tar, *plist));
    if (!version)
      throw DriverPackageRefused("the package's Info.plist has no CFBundleShortVersionString");
    if (*version != manifest.version)
      throw DriverPackageRefused("the package holds driver version " + *version +
                                 ", the manifest announces " + manifest.version);
  } catch (const DriverPackageRefused& refused) {
    return {DriverInstallerExit::refused, std::string("refused: ") + refused.what()};
  }

  const fs::path target = plugInFolder / kDriverBundleName;
  std::string stagingName = ".";
  stagingName.append(kDriverBundleName).append(".new-").append(std::to_string(::getpid()));
  const fs::path staging = plugInFolder / stagingName;
  std::error_code ignored;
  try {
    fs::create_directories(plugInFolder);
    fs::remove_all(staging, ignored);
    unpack(tar, entries, staging);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      // Both names exist: exchange them in one step, then drop the old copy.
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        failWithErrno("swap " + target.string());
      }
    } else if (::rename(staging.c_str(), target.c_str()) != 0) {
      failWithErrno("rename to " + target.string());
    }
    fs::remove_all(staging, ignored);  // the old bundle, after an exchange
  } catch (const std::exception& error) {
    fs::remove_all(staging, ignored);
    return {DriverInstallerExit::failed, std::string("failed: ") + error.what()};
  }
  return {DriverInstallerExit::installed, "installed " + target.string()};
}

std::vector<std::string> driverInstallerCommand(const fs::path& installer, const fs::path& tar,
                                                const fs::path& manifest,
                                                const fs::path& plugInFolder, bool folderWritable) {
  std::vector<std::string> command;
  command.reserve(7);
  if (!folderWritable) command.emplace_back("/usr/bin/pkexec");
  command.push_back(installer.string());
  if (folderWritable) {  // the elevated installer always writes the system folder
    command.emplace_back("--plug-in-folder");
    command.push_back(plugInFolder.string());
  }
  command.emplace_back("--");
  command.push_back(tar.string());
  command.push_back(manifest.string());
  return command;
}

bool plugInFolderWritable(const fs::path& plugInFolder) {
  fs::path probe = plugInFolder;
  std::error_code error;
  while (!probe.empty() && !fs::exists(probe, error)) {
    const fs::path parent = probe.parent_path();
    if (parent == probe) break;
    probe = parent;
  }
  return !probe.empty() && ::access(probe.c_str(), W_OK) == 0;
}

AudioHostServiceCommands audioHostServiceCommands(const std::optional<InvokingUser>& elevatedFor) {
  std::vector<std::string> prefix{"timeout", "10"};
  if (elevatedFor) {
    prefix.insert(prefix.end(), {"runuser", "-u", elevatedFor->name, "--", "env",
                                 "XDG_RUNTIME_DIR=/run/user/" + std::to_string(elevatedFor->uid)});
  }
  prefix.insert(prefix.end(), {"systemctl", "--user"});
  AudioHostServiceCommands c{prefix, prefix};
  c.isActive.insert(c.isActive.end(), {"is-active", "--quiet", kAudioHostUnit});
  c.enableNow.insert(c.enableNow.end(), {"enable", "--now", kAudioHostUnit});
  return c;
}

namespace {

// Runs a command (searched in PATH, no shell) with its output discarded;
// answers its exit code, or -1 when it could not run.
int runQuietly(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string ensureAudioHostServiceRunning(const std::optional<InvokingUser>& elevatedFor) {
  const auto commands = audioHostServiceCommands(elevatedFor);
  if (runQuietly(commands.isActive) == 0) return std::string(kAudioHostUnit) + " is running";
  const int status = runQuietly(commands.enableNow);
  if (status == 0) return std::string("enabled and started ") + kAudioHostUnit;
  return std::string("could not start ") + kAudioHostUnit +
         " (no user service manager?); start it with: systemctl --user enable --now " +
         kAudioHostUnit;
}

}  // namespace veyra::nc
