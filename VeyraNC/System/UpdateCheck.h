#pragma once
// The update check: an updater that reads a small JSON release feed
// ({"version": "1.4.0", "url": "https://…/download", "notes": "…"}) from a URL
// fixed at build time, compares the feed's version with the running one and
// shows its own dialog with the download page. The feed is read over HTTPS
// only (plain HTTP just for loopback addresses, for tests) on a thread of the
// updater's own; everything it reports, the check-can-start state included,
// arrives on the main loop. Without a feed URL the updater can never start a
// check, so the menu command stays disabled.

#include <QDialog>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VeyraNC/Support/Signal.h"
#include "platform/concurrency/Executor.h"

class QAction;

namespace veyra::nc {

// "1.2.3" style versions: dot-separated numbers, an optional leading "v";
// missing parts count as 0. Nothing for anything else.
std::optional<std::vector<long>> parseVersion(std::string_view text);
// -1, 0, 1; nothing when either is not a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// Whether a feed URL may be used: https://, or http:// to a loopback address.
bool isAllowedFeedURL(std::string_view url);
// Whether a feed's download page may be opened: https:// with a host and no
// user name before it (https://accounts.example.org@evil.example/ leads to
// evil.example), without spaces, control characters or backslashes.
bool isAllowedDownloadURL(std::string_view url);

struct NCReleaseFeed {
  std::string version;
  std::string url;
  std::string notes;
};
// Reads a feed document; the error is a sentence for the user.
struct NCFeedParse {
  std::optional<NCReleaseFeed> feed;
  std::string error;
};
NCFeedParse parseReleaseFeed(std::string_view json);

// What a check found.
struct NCUpdateCheckResult {
  enum class Kind { updateAvailable, upToDate, failed };
  Kind kind = Kind::failed;
  std::string title;    // the dialog's headline
  std::string message;  // one or two sentences
  std::string notes;    // the release notes, when newer
  std::string downloadURL;
};
// The result for a fetched document (or the fetch's failure text).
NCUpdateCheckResult evaluateFeed(std::optional<std::string> document, const std::string& fetchError,
                                 const std::string& currentVersion);

class NCUpdater {
 public:
  // Fetches a URL's body (on the updater's thread); answers the body, or
  // nothing with `error` set. Default: libcurl.
  using Fetcher = std::function<std::optional<std::string>(
      const std::string& url, std::string& error, const std::atomic<bool>& abandon)>;

  NCUpdater(std::string feedURL, std::string currentVersion,
            platform::concurrency::Executor& mainLoop, Fetcher fetcher = {});
  // Waits for a check in flight (abandoned at once).
  ~NCUpdater();
  NCUpdater(const NCUpdater&) = delete;
  NCUpdater& operator=(const NCUpdater&) = delete;

  // The application's feed (the build's URL) and version.
  static std::unique_ptr<NCUpdater> forThisApplication(platform::concurrency::Executor& mainLoop);

  // False without a usable feed URL, and while a check runs.
  bool canCheckForUpdates() const { return canCheck_; }
  // Fires on the main loop with every new check-can-start value.
  Signal<bool>& canCheckForUpdatesChanged() { return canCheckChanged_; }
  // Starts a check when one can start; its result arrives on the main loop.
  void checkForUpdates();
  Signal<NCUpdateCheckResult>& checked() { return checked_; }
  const std::string& feedURL() const { return feedURL_; }

 private:
  void setCanCheck(bool value);

  std::string feedURL_;
  std::string currentVersion_;
  platform::concurrency::Executor& mainLoop_;
  Fetcher fetcher_;
  bool usable_ = false;
  bool canCheck_ = false;
  Signal<bool> canCheckChanged_;
  Signal<NCUpdateCheckResult> checked_;
  std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::thread worker_;
};

// The menu command's model: mirrors the updater's check-can-start state, read
// on the main thread. Starts false and takes the current value at once.
class NCCheckForUpdatesViewModel {
 public:
  explicit NCCheckForUpdatesViewModel(NCUpdater* updater);
  bool canCheckForUpdates() const { return canCheck_; }
  Signal<>& changed() { return changed_; }

 private:
  bool canCheck_ = false;
  Signal<> changed_;
  Signal<bool>::ScopedConnection connection_;
};

// The "Check for Updates…" command on an action: enabled while a check can
// start; triggering it starts one; each result opens the updater's dialog.
class NCCheckForUpdatesCommand {
 public:
  NCCheckForUpdatesCommand(QAction& action, NCUpdater* updater);
  ~NCCheckForUpdatesCommand();
  QDialog* dialog() const;

 private:
  QAction& action_;
  NCUpdater* updater_;
  NCCheckForUpdatesViewModel model_;
  Signal<>::ScopedConnection modelConnection_;
  Signal<NCUpdateCheckResult>::ScopedConnection resultConnection_;
  std::unique_ptr<QDialog> dialog_;
};

// The updater's dialog: headline, message, notes, and a Download button when
// a newer version exists (it opens the download page in the browser). The
// notes sit in a scroll area at most kNotesHeight high and show at most
// kMaxNotesCharacters characters (then an ellipsis), so a feed's notes of any
// length leave the dialog on the screen.
class NCUpdateDialog final : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kNotesHeight = 280;
  static constexpr int kMaxNotesCharacters = 20000;

  explicit NCUpdateDialog(const NCUpdateCheckResult& result, QWidget* parent = nullptr);
  const NCUpdateCheckResult& result() const { return result_; }

 private:
  NCUpdateCheckResult result_;
};

}  // namespace veyra::nc
