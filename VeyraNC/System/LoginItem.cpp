// The login item as an XDG autostart entry (main actor).
#include "VeyraNC/System/LoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "VeyraNC/System/AppIdentity.h"
#include "VeyraNC/System/BuildInfo.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace veyra::nc {

namespace fs = std::filesystem;

namespace {

const platform::foundation::Logger& log() {
  static const platform::foundation::Logger logger(kLogSubsystem, "login");
  return logger;
}

// What the kernel appends to the link of a running file that was replaced or removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// stat() follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a folder that may be searched passes X_OK too.
bool isExecutableFile(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// A program as an Exec= line names it: a path, or a name looked up on $PATH.
bool programExists(const std::string& program) {
  // A name with a slash is never looked up on $PATH. A relative one is tested against this
  // process's working folder.
  if (program.find('/') != std::string::npos) return isExecutableFile(program);
  const char* path = std::getenv("PATH");
  // The built-in list stands in only when PATH is unset. A PATH that is set but empty skips the
  // loop, and no bare name is found.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && isExecutableFile(fs::path(dir) / program)) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

// Escapes in two layers, quoting first and then the string value's own escapes, which
// desktopExecProgram undoes in the opposite order. For example, the argument a $b is quoted as "a
// \$b" and comes out as "a \\$b".
std::string desktopExecArgument(const std::string& argument) {
  // Characters that make an argument need quotes (the desktop entry rules).
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg = argument;
  // An empty argument has to become "" or it would vanish between the spaces of the line.
  if (arg.empty() || arg.find_first_of(reserved) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : arg) {
      // Inside the quotes only these four need a backslash; the other reserved characters are
      // covered by the quotes themselves.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    arg = quoted;
  }
  // Then the value's own escapes: backslash, control characters, and %% for a
  // literal percent (a single % starts a field code).
  std::string value;
  // This pass must run over the quoted text, so that the backslashes just added are doubled as
  // well: one literal backslash ends up as four.
  for (char c : arg) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

std::string desktopExecLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& a : arguments) {
    if (!line.empty()) line += ' ';
    line += desktopExecArgument(a);
  }
  return line;
}

// Gives only the first argument of an Exec value, unescaped. Nothing comes back for a blank value
// or a quote that never closes.
std::optional<std::string> desktopExecProgram(std::string_view value) {
  // The string value's escapes first, then the argument's quoting.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      switch (next) {
        case 's': text += ' '; break;
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        // Any other escaped character stands for itself, which turns a doubled backslash into one.
        // A lone backslash at the very end does not get here and is kept as it is.
        default: text += next;
      }
    } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      text += '%';
      ++i;
    } else {
      text += c;
    }
  }
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string program;
  // Unquoted, the program ends at the first blank: "veyra-nc --flag" gives "veyra-nc".
  if (text[i] != '"') {
    const auto end = text.find_first_of(" \t", i);
    return text.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  for (++i; i < text.size(); ++i) {
    // The closing quote ends the program, and whatever follows is ignored. A value of "" gives an
    // empty program, which programExists then turns down, since a bare folder is no regular file.
    if (text[i] == '"') return program;
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    program += text[i];
  }
  return std::nullopt;  // the quotes do not close
}

// Picks the path to write into the login entry: an installed name of the running file, else the
// path it runs from, else the first fallback that can be executed. The note is filled only when
// the running file itself could not be used; an empty path means nothing was found.
NCLoginProgram loginProgram(const fs::path& self, const std::vector<fs::path>& installed) {
  std::error_code ec;
  const std::string running = fs::read_symlink(self, ec).string();
  struct stat selfStat {};
  // For /proc/self/exe, stat() reaches the running file itself even after its name is gone, so its
  // identity and link count can still be read.
  const bool known = ::stat(self.c_str(), &selfStat) == 0;
  // The installed name of the running file: it stays right across upgrades.
  for (const auto& candidate : installed) {
    // Equal device and inode numbers mean the same file, whatever the path, so a candidate that is
    // a symbolic or hard link to the running program matches too.
    struct stat st {};
    if (known && ::stat(candidate.c_str(), &st) == 0 && st.st_dev == selfStat.st_dev &&
        st.st_ino == selfStat.st_ino)
      return {candidate.string(), {}};
  }
  const bool deletedName =
      running.size() > kDeletedSuffix.size() && running.ends_with(kDeletedSuffix);
  // The link count decides where it can be read, so a file whose real name ends in " (deleted)" is
  // not mistaken for a removed one. The suffix counts only when stat() failed.
  const bool replaced = known ? selfStat.st_nlink == 0 : deletedName;
  if (!ec && !running.empty() && !replaced) return {running, {}};
  // The running file was replaced on disk (or cannot be named): what is
  // installed now, at the same place first.
  std::vector<fs::path> fallbacks;
  // "/usr/bin/veyra-nc (deleted)" gives "/usr/bin/veyra-nc", where an upgrade would have put the
  // new file.
  if (deletedName)
    fallbacks.emplace_back(running.substr(0, running.size() - kDeletedSuffix.size()));
  fallbacks.insert(fallbacks.end(), installed.begin(), installed.end());
  const std::string what = running.empty() ? std::string("The running Veyra NC")
                                           : "The running Veyra NC (\u201c" + running + "\u201d)";
  for (const auto& fallback : fallbacks) {
    if (isExecutableFile(fallback))
      return {fallback.string(), what + " is no longer on disk; opening at login starts \u201c" +
                                     fallback.string() + "\u201d instead."};
  }
  return {{},
          what +
              " is no longer on disk and no installed veyra-nc was found. Open Veyra NC again "
              "and turn this on."};
}

// The order matters, because loginProgram takes the first candidate that fits: the build's own
// install path, then the folders in $PATH order, without repeats.
std::vector<fs::path> installedProgramCandidates() {
  std::vector<fs::path> candidates{fs::path(build::kInstalledProgram)};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Only absolute folders: a relative one means wherever the session starts.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / "veyra-nc";
      if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
        candidates.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return candidates;
}

NCAutostartEntry::NCAutostartEntry(fs::path folder, std::string id, std::string name,
                                   std::vector<std::string> command)
    : folder_(std::move(folder)),
      id_(std::move(id)),
      name_(std::move(name)),
      command_(std::move(command)) {}

// The function is asked again whenever the text is built or the entry enabled, so the path follows
// the program as it is at that moment.
NCAutostartEntry::NCAutostartEntry(fs::path folder, std::string id, std::string name,
                                   std::function<NCLoginProgram()> program)
    : folder_(std::move(folder)),
      id_(std::move(id)),
      name_(std::move(name)),
      program_(std::move(program)) {}

std::optional<NCAutostartEntry> NCAutostartEntry::forThisApplication() {
  const auto config = platform::foundation::configDirectory();
  if (!config) return std::nullopt;
  return NCAutostartEntry(*config / "autostart", kBundleIdentifier, "Veyra NC", [] {
    return loginProgram("/proc/self/exe", installedProgramCandidates());
  });
}

std::string NCAutostartEntry::contents() const {
  if (!program_) return contents(command_);
  return contents({program_().path});
}

// The name and id go in unescaped, so both must be plain text on one line; only the command is
// escaped.
std::string NCAutostartEntry::contents(const std::vector<std::string>& command) const {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + name_ + "\n";
  text += "Exec=" + desktopExecLine(command) + "\n";
  text += "Icon=" + id_ + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Reads the file anew on every call, so a change made by the desktop's settings shows up. One
// disqualifying line is enough to report the entry as off.
bool NCAutostartEntry::isEnabled() const {
  std::ifstream in(file());
  if (!in) return false;
  // Hidden=true in the [Desktop Entry] group turns the entry off.
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    // Splits at the first '=', so a value may hold more of them. A commented line such as
    // "#Hidden=true" yields the key "#Hidden" and matches nothing.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
    // GNOME's own switch for an autostart entry.
    if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) return false;
    // An entry whose program is gone (a path left by a replaced binary) starts nothing.
    if (key == "Exec") {
      const auto program = desktopExecProgram(value);
      if (!program || !programExists(*program)) return false;
    }
  }
  return true;
}

namespace {
std::string failure(const char* what, const fs::path& path, int error) {
  return std::string("Could not ") + what + " \u201c" + path.string() +
         "\u201d: " + std::strerror(error) + ".";
}
}  // namespace

// Returns nothing on success, else a message for the user. The entry already in place stays
// untouched until the final rename.
std::optional<std::string> NCAutostartEntry::enable() const {
  std::error_code ec;
  // An existing folder is no error here. ENOTDIR is reported when the call gave no error and the
  // path is still not a folder.
  fs::create_directories(folder_, ec);
  if (ec || !fs::is_directory(folder_))
    return failure("create the folder", folder_, ec ? ec.value() : ENOTDIR);
  std::vector<std::string> command = command_;
  if (program_) {
    const NCLoginProgram program = program_();
    // Without a path the note is the error. With a path it is only logged, and the entry is
    // written for the fallback program.
    if (program.path.empty()) {
      log().errorf("%s", program.note.c_str());
      return program.note;
    }
    if (!program.note.empty()) log().infof("%s", program.note.c_str());
    command = {program.path};
  }
  // Written beside its final place, flushed, then renamed over it.
  const fs::path target = file();
  // The temporary file sits in the same folder so that the rename stays within one file system.
  // mkstemp() replaces the six X in place, so temp then holds the real name.
  std::string temp = (folder_ / ("." + id_ + ".desktop.XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return failure("write", target, errno);
  const std::string text = contents(command);
  std::size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    // write() may take only part of the text, so the loop goes on from the count reached and
    // repeats a call that a signal interrupted.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp() creates the file readable by its owner alone; this gives it the usual mode whatever
  // the umask.
  if (!error && fchmod(fd, 0644) != 0) error = errno;
  // Flushed before the rename, so that a crash does not leave the final name on a file whose text
  // never reached the disk.
  if (!error && fsync(fd) != 0) error = errno;
  // Closed after a failure too, but the first error is the one kept.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && std::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return failure("write", target, error);
  }
  return std::nullopt;
}

std::optional<std::string> NCAutostartEntry::disable() const {
  const fs::path target = file();
  // An entry that does not exist is already off, so ENOENT counts as success.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return failure("remove", target, errno);
  return std::nullopt;
}

NCLoginItem::NCLoginItem(Actions actions) : actions_(std::move(actions)) {}

NCLoginItem NCLoginItem::forEntry(const NCAutostartEntry& entry) {
  // Each action holds its own copy of the entry, so the caller's may go away.
  return NCLoginItem(Actions{[entry] { return entry.isEnabled(); },
                             [entry] { return entry.enable(); },
                             [entry] { return entry.disable(); }});
}

NCLoginItem& NCLoginItem::shared() {
  // Created on first use and never destroyed, so the reference stays valid while the process
  // exits.
  static NCLoginItem* item = [] {
    if (auto entry = NCAutostartEntry::forThisApplication())
      return new NCLoginItem(forEntry(*entry));
    const std::string noFolder = "There is no configuration folder to keep the login item in.";
    // Without a folder the item reads as off, turning it on reports the reason, and turning it off
    // succeeds.
    return new NCLoginItem(Actions{[] { return false; },
                                   [noFolder] { return std::optional(noFolder); },
                                   [] { return std::optional<std::string>(); }});
  }();
  return *item;
}

// Success clears an earlier error. Observers are told even when nothing changed, unlike in
// setError.
void NCLoginItem::setRegistered(bool on) {
  const auto& action = on ? actions_.registerItem : actions_.unregisterItem;
  // One observable change for the write, the error included.
  error_ = action ? action() : std::nullopt;
  changed_.emit();
}

void NCLoginItem::setError(std::optional<std::string> error) {
  if (error == error_) return;
  error_ = std::move(error);
  changed_.emit();
}

}  // namespace veyra::nc
