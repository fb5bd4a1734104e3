#pragma once

// The user defaults store: typed values under string keys, kept in one JSON
// file and written through (atomically) on every change. The standard store
// lives at <config dir>/<bundle identifier>/defaults.json (config dir =
// $XDG_CONFIG_HOME, default ~/.config; "veyra" when no bundle identifier is set).
//
// A file that cannot be parsed is moved aside (defaults.json.corrupt-<time>-<tag>)
// with an error log line and the store starts empty; a file that exists but
// cannot be read (unreadable, not a regular file, larger than kMaxFileBytes)
// is left untouched and the store keeps its values in memory only. The file
// is never waited on (a named pipe there is refused at once). A symbolic link
// at the file's place (a dotfile manager's) stays: the file it leads to gets
// the new content. Why changes are not being saved, if they are not, is
// saveFailure(), with a notification when that changes. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::foundation {

using DefaultsData = std::vector<std::uint8_t>;
using DefaultsValue =
    std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>, DefaultsData>;

class UserDefaults {
 public:
  // The largest file the store reads or writes.
  static constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

  // A store backed by `file` (loaded now). An empty path keeps values in memory only.
  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process-wide store (created on first use from the current config
  // directory and bundle identifier).
  static std::shared_ptr<UserDefaults> standard();
  // Forgets the process-wide store so that the next standard() re-resolves its file (tests).
  static void resetStandard();
  static std::optional<std::filesystem::path> standardFilePath();

  const std::filesystem::path& filePath() const { return file_; }

  // Reading. Absent keys and values of an unconvertible type give the
  // default (false, 0, 0.0, nothing). Numbers convert between bool, integer
  // and double; "true"/"YES"/"1" strings read as true, numeric strings as numbers.
  std::optional<DefaultsValue> object(std::string_view key) const;
  bool contains(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
  std::optional<DefaultsData> dataForKey(std::string_view key) const;
  std::vector<std::string> keys() const;

  // Writing; each call writes the file through. Non-finite doubles are not
  // representable in the file and are rejected (std::invalid_argument).
  void set(std::string_view key, const DefaultsValue& value);
  void setBool(std::string_view key, bool value) { set(key, DefaultsValue(value)); }
  void setInteger(std::string_view key, std::int64_t value) { set(key, DefaultsValue(value)); }
  void setDouble(std::string_view key, double value) { set(key, DefaultsValue(value)); }
  void setString(std::string_view key, std::string value) {
    set(key, DefaultsValue(std::move(value)));
  }
  void setStringArray(std::string_view key, std::vector<std::string> value) {
    set(key, DefaultsValue(std::move(value)));
  }
  void setData(std::string_view key, DefaultsData value) {
    set(key, DefaultsValue(std::move(value)));
  }
  void removeObject(std::string_view key);

  // True when the last write to the file failed (the value is kept in memory).
  bool lastWriteFailed() const;
  // Why changes are not being saved ("<operation> <path>: <reason>" of the
  // write that failed, or of the read that made the store keep its values in
  // memory); nothing while they are.
  std::optional<std::string> saveFailure() const;
  // Called, on the thread that wrote, after every change of saveFailure();
  // an observer must not add or remove observers. Removing one waits for a
  // call in progress.
  using ObserverID = std::uint64_t;
  ObserverID observeSaveFailure(std::function<void()> observer);
  void removeSaveFailureObserver(ObserverID id);

  struct Impl;

 private:
  // Answers whether saveFailure() changed.
  bool persistLocked();
  void notifySaveFailureChanged();
  std::unique_ptr<Impl> impl_;
  std::filesystem::path file_;
};

}  // namespace platform::foundation
