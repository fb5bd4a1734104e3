#pragma once
// Opening the application at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop. The entry counts as
// on when the file is there, not marked Hidden, not turned off by
// X-GNOME-Autostart-enabled=false and its program is there to run; it is
// written atomically (a temporary file renamed into place). The program it
// runs is chosen when it is written: the installed veyra-nc when that is the
// running file, else the running file, and never a file that was replaced on
// disk while running (an upgrade): then the installed or the PATH's veyra-nc. NCLoginItem is the
// observable model a settings switch binds to: it asks the file system on every read, so a switch
// bound to it springs back after a failure, and it keeps the last failure's
// text for the view. Main actor only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraNC/Support/Signal.h"

namespace veyra::nc {

// One argument of a desktop entry's Exec= line, quoted where the entry rules
// ask for it and escaped as a string value (\\, %%).
std::string desktopExecArgument(const std::string& argument);
// The whole Exec= value for a command line.
std::string desktopExecLine(const std::vector<std::string>& arguments);
// The program (first argument) of an Exec= value, its escapes and quotes
// undone; nothing when the value is empty or its quotes do not close.
std::optional<std::string> desktopExecProgram(std::string_view value);

// The program an autostart entry runs.
struct NCLoginProgram {
  std::string path;  // empty when there is none to run
  // When the running file had been replaced on disk: what was chosen instead
  // (or that nothing could be), in words.
  std::string note;
};
// `self` is a link to the running file (/proc/self/exe); `installed` the
// places where an installed veyra-nc may be, in order of preference.
NCLoginProgram loginProgram(const std::filesystem::path& self,
                            const std::vector<std::filesystem::path>& installed);
// The build's install location, then every "veyra-nc" on $PATH.
std::vector<std::filesystem::path> installedProgramCandidates();

// The autostart entry of one application.
class NCAutostartEntry {
 public:
  // `folder`: the autostart folder; `id`: the file's base name; `command`:
  // what the entry runs.
  NCAutostartEntry(std::filesystem::path folder, std::string id, std::string name,
                   std::vector<std::string> command);
  // The command chosen each time the entry is written.
  NCAutostartEntry(std::filesystem::path folder, std::string id, std::string name,
                   std::function<NCLoginProgram()> program);
  // The entry of this application in the user's autostart folder; nothing
  // when the user has no config directory.
  static std::optional<NCAutostartEntry> forThisApplication();

  std::filesystem::path file() const { return folder_ / (id_ + ".desktop"); }
  // The entry for a command line.
  std::string contents(const std::vector<std::string>& command) const;
  std::string contents() const;
  // Present, not hidden or turned off, and its program there to run.
  bool isEnabled() const;
  // Failures are returned as a sentence for the user.
  std::optional<std::string> enable() const;
  std::optional<std::string> disable() const;

 private:
  std::filesystem::path folder_;
  std::string id_;
  std::string name_;
  std::vector<std::string> command_;
  std::function<NCLoginProgram()> program_;
};

class NCLoginItem {
 public:
  struct Actions {
    std::function<bool()> isRegistered;
    // Each answers the failure's text, or nothing on success.
    std::function<std::optional<std::string>()> registerItem;
    std::function<std::optional<std::string>()> unregisterItem;
  };

  explicit NCLoginItem(Actions actions);
  static NCLoginItem forEntry(const NCAutostartEntry& entry);
  // The application's own item (its autostart entry), created on first use.
  static NCLoginItem& shared();

  // Asks every time.
  bool isEnabled() const { return actions_.isRegistered && actions_.isRegistered(); }
  void setEnabled(bool on) { setRegistered(on); }
  void setRegistered(bool on);

  const std::optional<std::string>& error() const { return error_; }
  // Notifies only when the text changes.
  void setError(std::optional<std::string> error);

  // Fires once per setRegistered and after every real change of `error`.
  Signal<>& changed() { return changed_; }

 private:
  Actions actions_;
  std::optional<std::string> error_;
  Signal<> changed_;
};

}  // namespace veyra::nc
