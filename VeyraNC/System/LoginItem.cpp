// The login item as an XDG autostart entry (main actor).
#include "VeyraNC/System/LoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "VeyraNC/System/AppIdentity.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace veyra::nc {

namespace fs = std::filesystem;

std::string desktopExecArgument(const std::string& argument) {
  // Characters that make an argument need quotes (the desktop entry rules).
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg = argument;
  if (arg.empty() || arg.find_first_of(reserved) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    arg = quoted;
  }
  // Then the value's own escapes: backslash, control characters, and %% for a
  // literal percent (a single % starts a field code).
  std::string value;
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

NCAutostartEntry::NCAutostartEntry(fs::path folder, std::string id, std::string name,
                                   std::vector<std::string> command)
    : folder_(std::move(folder)),
      id_(std::move(id)),
      name_(std::move(name)),
      command_(std::move(command)) {}

std::optional<NCAutostartEntry> NCAutostartEntry::forThisApplication() {
  const auto config = platform::foundation::configDirectory();
  if (!config) return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "veyra-nc";
  return NCAutostartEntry(*config / "autostart", kBundleIdentifier, "Veyra NC", {exe.string()});
}

std::string NCAutostartEntry::contents() const {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + name_ + "\n";
  text += "Exec=" + desktopExecLine(command_) + "\n";
  text += "Icon=" + id_ + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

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
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
  }
  return true;
}

namespace {
std::string failure(const char* what, const fs::path& path, int error) {
  return std::string("Could not ") + what + " \u201c" + path.string() +
         "\u201d: " + std::strerror(error) + ".";
}
}  // namespace

std::optional<std::string> NCAutostartEntry::enable() const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec || !fs::is_directory(folder_))
    return failure("create the folder", folder_, ec ? ec.value() : ENOTDIR);
  // Written beside its final place, flushed, then renamed over it.
  const fs::path target = file();
  std::string temp = (folder_ / ("." + id_ + ".desktop.XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return failure("write", target, errno);
  const std::string text = contents();
  std::size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!error && fchmod(fd, 0644) != 0) error = errno;
  if (!error && fsync(fd) != 0) error = errno;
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
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return failure("remove", target, errno);
  return std::nullopt;
}

NCLoginItem::NCLoginItem(Actions actions) : actions_(std::move(actions)) {}

NCLoginItem NCLoginItem::forEntry(const NCAutostartEntry& entry) {
  return NCLoginItem(Actions{[entry] { return entry.isEnabled(); },
                             [entry] { return entry.enable(); },
                             [entry] { return entry.disable(); }});
}

NCLoginItem& NCLoginItem::shared() {
  static NCLoginItem* item = [] {
    if (auto entry = NCAutostartEntry::forThisApplication())
      return new NCLoginItem(forEntry(*entry));
    const std::string noFolder = "There is no configuration folder to keep the login item in.";
    return new NCLoginItem(Actions{[] { return false; },
                                   [noFolder] { return std::optional(noFolder); },
                                   [] { return std::optional<std::string>(); }});
  }();
  return *item;
}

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
