// The update check: feed, version comparison, the updater's thread and dialog
// (the updater thread fetches; everything else runs on the main loop).
#include "VeyraNC/System/UpdateCheck.h"

#include <QAction>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "VeyraNC/System/BuildInfo.h"
#include "VeyraNC/System/AppIdentity.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

namespace {

// Turns a release feed into a dialog. NCUpdater fetches the document on a worker thread, where
// evaluateFeed parses it, compares versions and builds a plain result value, which is then posted
// to the main loop and emitted to the command that shows it. The canCheck_ flag allows one check
// at a time: it drops before the worker starts and rises again just before the result goes out.
// Two shared objects cover shutdown: abandon_ stops a running transfer, and alive_ turns jobs
// still queued on the main loop into no-ops.
const platform::foundation::Logger& log() {
  static const platform::foundation::Logger logger(kLogSubsystem, "update");
  return logger;
}

// 262,144 bytes. A body of exactly this size passes and one byte more fails the fetch.
constexpr std::size_t kMaxFeedBytes = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of an http(s) URL, without brackets or port.
std::string hostOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own, so it is cut at the bracket rather than at the first
  // colon: "[::1]:8080" gives "::1". An unclosed bracket gives an empty host, which isWebURL
  // refuses.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  int parts = 0;
  std::size_t pos = 0;
  long first = -1;
  // The "<=" lets an empty last part be seen: "127.0.0.1." comes round once more with pos at the
  // end and is refused, as is an empty host.
  while (pos <= host.size()) {
    const auto dot = host.find('.', pos);
    const std::string_view part = std::string_view(host).substr(
        pos, dot == std::string::npos ? std::string::npos : dot - pos);
    long value = -1;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be a number from 0 to 255. A name that merely starts like an address,
    // such as "127.0.0.1.example.org", fails at "example".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0 ||
        value > 255)
      return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // Exactly four parts are needed, so the short form "127.1" is not taken as loopback.
  return parts == 4 && first == 127;
}

bool isWebURL(std::string_view url) {
  const std::string l = lower(url.substr(0, 8));
  return (l.rfind("https://", 0) == 0 || l.rfind("http://", 0) == 0) && !hostOf(url).empty();
}

// libcurl calls this for each chunk as it arrives, on the thread running curl_easy_perform. Any
// return value other than the chunk's size makes the transfer fail.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > kMaxFeedBytes) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

// A non-zero answer makes libcurl abort the transfer. It calls this regularly even while no data
// moves, so a stalled connection also notices the abandon flag.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

std::optional<std::string> curlFetch(const std::string& url, std::string& error,
                                     const std::atomic<bool>& abandon) {
  static std::once_flag once;
  // Global initialisation must run once per process, and fetches of separate updaters may get here
  // from different threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "the network library did not start";
    return std::nullopt;
  }
  std::string body;
  char message[CURL_ERROR_SIZE] = {};
  const bool loopback = isLoopbackHost(hostOf(url));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Plain HTTP is enabled only when the URL's own host is loopback. Redirects have their own list
  // below, so even a loopback feed can redirect only to https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, loopback ? "https,http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Makes an HTTP status of 400 or above a failed fetch; otherwise the server's error page would
  // be handed to the feed parser.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which does not work in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Refuses a response whose announced size is too large; appendBody counts the bytes that really
  // arrive, which covers a response announcing no size.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxFeedBytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, (std::string("VeyraNC/") + build::kVersion).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Progress callbacks are off by default, so without this line the abandon flag would never be
  // looked at during a transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abandon);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    // The buffer holds the more detailed text but stays empty for some errors; then the general
    // text for the code is used.
    error = message[0] ? message : curl_easy_strerror(code);
    return std::nullopt;
  }
  return body;
}

}  // namespace

std::optional<std::vector<long>> parseVersion(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::vector<long> parts;
  std::size_t pos = 0;
  for (;;) {
    const auto dot = text.find('.', pos);
    // For "1." pos equals the length here, which substr accepts, giving an empty part that is
    // refused below.
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    long value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The part must be used up entirely, so "3-beta" fails, and a number too large for long fails
    // through ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0)
      return std::nullopt;
    parts.push_back(value);
    // Eight parts are accepted; the ninth makes the text invalid.
    if (parts.size() > 8) return std::nullopt;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  if (!va || !vb) return std::nullopt;
  const std::size_t n = std::max(va->size(), vb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts read as 0, so "1.4" equals "1.4.0". Parts compare as numbers: "1.10" is newer
    // than "1.9" because 10 > 9.
    const long x = i < va->size() ? (*va)[i] : 0;
    const long y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool isAllowedFeedURL(std::string_view url) {
  if (!isWebURL(url)) return false;
  // isWebURL has left only two schemes, so whatever passes this line is http and needs a loopback
  // host.
  if (lower(url.substr(0, 8)) == "https://") return true;
  return isLoopbackHost(hostOf(url));
}

bool isAllowedDownloadURL(std::string_view url) {
  if (lower(url.substr(0, 8)) != "https://" || hostOf(url).empty()) return false;
  for (const char c : url) {
    // Without the cast, UTF-8 bytes above 0x7F could be negative and would count as control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return false;
  }
  // No user information: nothing up to the path may hold an "@".
  const std::string_view authority = url.substr(8).substr(0, url.substr(8).find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // And the browser must read it the same way.
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == QStringLiteral("https") &&
         parsed.userInfo().isEmpty() && !parsed.host().isEmpty();
}

NCFeedParse parseReleaseFeed(std::string_view json) {
  // With exceptions turned off, broken input gives a discarded value, which must be tested before
  // any lookup. The error texts in this function are fragments without a full stop, because
  // evaluateFeed puts them in the middle of a sentence.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return {std::nullopt, "it is not valid JSON"};
  if (!doc.is_object()) return {std::nullopt, "it is not a JSON object"};
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return {std::nullopt, "it names no version"};
  if (!parseVersion(version->get<std::string>()))
    return {std::nullopt,
            "its version \u201c" + version->get<std::string>() + "\u201d is not a version number"};
  const auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return {std::nullopt, "it names no download page"};
  // The page is opened in the browser: secure web pages only, their host in plain sight.
  const std::string& page = url->get_ref<const std::string&>();
  if (!isWebURL(page)) return {std::nullopt, "its download page is not a web address"};
  if (lower(page.substr(0, 8)) != "https://")
    return {std::nullopt, "its download page is not a secure (https://) address"};
  if (!isAllowedDownloadURL(page))
    return {std::nullopt, "its download page does not name its host plainly"};
  NCReleaseFeed feed{version->get<std::string>(), url->get<std::string>(), {}};
  // Notes may be missing and then stay empty, but a present value that is not a string, null
  // included, rejects the whole feed.
  if (const auto notes = doc.find("notes"); notes != doc.end()) {
    if (!notes->is_string()) return {std::nullopt, "its notes are not text"};
    feed.notes = notes->get<std::string>();
  }
  return {feed, {}};
}

NCUpdateCheckResult evaluateFeed(std::optional<std::string> document, const std::string& fetchError,
                                 const std::string& currentVersion) {
  using Kind = NCUpdateCheckResult::Kind;
  // Runs on the worker thread, so it works on its arguments alone and touches no updater state or
  // widget.
  if (!document) {
    return {Kind::failed,
            "Update check failed",
            "Could not reach the update server: " + fetchError + ".",
            {},
            {}};
  }
  const auto parsed = parseReleaseFeed(*document);
  if (!parsed.feed) {
    return {Kind::failed,
            "Update check failed",
            "The update information could not be read: " + parsed.error + ".",
            {},
            {}};
  }
  const NCReleaseFeed& feed = *parsed.feed;
  const auto order = compareVersions(feed.version, currentVersion);
  // parseReleaseFeed has already accepted the feed's version, so no order here means the running
  // version is the one that cannot be parsed.
  if (!order) {
    return {Kind::failed,
            "Update check failed",
            "This copy's version \u201c" + currentVersion + "\u201d is not a version number.",
            {},
            {}};
  }
  // With feed "1.4.0" and running "1.3.9" the order is 1. This is the only result that carries
  // notes and a download address.
  if (*order > 0) {
    return {Kind::updateAvailable, "A new version of Veyra NC is available",
            "Veyra NC " + feed.version + " is available \u2014 you have " + currentVersion + ".",
            feed.notes, feed.url};
  }
  if (*order == 0) {
    return {Kind::upToDate,
            "You\u2019re up to date",
            "Veyra NC " + currentVersion + " is the newest version available.",
            {},
            {}};
  }
  return {Kind::upToDate,
          "You\u2019re up to date",
          "Veyra NC " + currentVersion + " is newer than the newest version available (" +
              feed.version + ").",
          {},
          {}};
}

// ---------------------------------------------------------------- updater

NCUpdater::NCUpdater(std::string feedURL, std::string currentVersion,
                     platform::concurrency::Executor& mainLoop, Fetcher fetcher)
    : feedURL_(std::move(feedURL)),
      currentVersion_(std::move(currentVersion)),
      mainLoop_(mainLoop),
      fetcher_(fetcher ? std::move(fetcher) : Fetcher(curlFetch)) {
  // An empty URL leaves usable_ false without a log entry, and checkForUpdates then returns at
  // once.
  if (feedURL_.empty()) return;
  if (!isAllowedFeedURL(feedURL_)) {
    log().errorf("update feed %s refused: only https:// (or http:// on this computer) is read",
                 feedURL_.c_str());
    return;
  }
  usable_ = true;
  // Ready once the updater has started, like any other change: on the main loop.
  std::weak_ptr<int> alive = alive_;
  // The job can still be queued when the updater is destroyed, so it tests alive before touching
  // this. That works only if the updater is destroyed on the main loop's thread, where nothing can
  // come between the test and the use.
  mainLoop_.post([this, alive] {
    if (!alive.expired()) setCanCheck(true);
  });
}

NCUpdater::~NCUpdater() {
  // The flag must be set before the join, or the destructor could wait out the transfer's
  // 30-second limit. A custom fetcher has to watch the flag itself, since the join lasts until it
  // returns. Leaving the thread unjoined would end the process.
  abandon_->store(true);
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<NCUpdater> NCUpdater::forThisApplication(
    platform::concurrency::Executor& mainLoop) {
  return std::make_unique<NCUpdater>(build::kUpdateFeedURL, build::kVersion, mainLoop);
}

void NCUpdater::setCanCheck(bool value) {
  if (canCheck_ == value) return;
  // Stored before the signal, so a listener that calls canCheckForUpdates sees the new value.
  canCheck_ = value;
  canCheckChanged_.emit(value);
}

void NCUpdater::checkForUpdates() {
  if (!usable_ || !canCheck_) return;
  // Comes before the thread starts, so a second call during the check returns at the test above.
  setCanCheck(false);
  // Assigning to a std::thread that is still joinable terminates the process. The wait is short,
  // because posting the result is the worker's last step.
  if (worker_.joinable()) worker_.join();  // the previous check has ended
  std::weak_ptr<int> alive = alive_;
  // The worker gets its own copies of what it reads. It uses this only to reach mainLoop_, which
  // stays valid because the destructor joins the thread.
  worker_ = std::thread([this, alive, url = feedURL_, version = currentVersion_, fetch = fetcher_,
                         abandon = abandon_] {
    std::string error;
    auto document = fetch(url, error, *abandon);
    auto result = evaluateFeed(std::move(document), error, version);
    if (abandon->load()) return;
    // The result and the new check-can-start value belong to the main loop.
    mainLoop_.post([this, alive, result = std::move(result)] {
      if (alive.expired()) return;
      // Raised before the result is emitted, so a checked() listener may start the next check
      // straight away.
      setCanCheck(true);
      checked_.emit(result);
    });
  });
}

NCCheckForUpdatesViewModel::NCCheckForUpdatesViewModel(NCUpdater* updater) {
  // Without an updater the state stays false for good and nothing is connected.
  if (!updater) return;
  canCheck_ = updater->canCheckForUpdates();
  connection_ = updater->canCheckForUpdatesChanged().connect([this](bool value) {
    if (value == canCheck_) return;
    canCheck_ = value;
    changed_.emit();
  });
}

// ---------------------------------------------------------------- command and dialog

NCCheckForUpdatesCommand::NCCheckForUpdatesCommand(QAction& action, NCUpdater* updater)
    : action_(action), updater_(updater), model_(updater) {
  action_.setEnabled(model_.canCheckForUpdates());
  modelConnection_ =
      model_.changed().connect([this] { action_.setEnabled(model_.canCheckForUpdates()); });
  // The action is the connection's context object, so Qt drops the connection when the action
  // goes, not when this command does; the destructor has to remove it.
  QObject::connect(&action_, &QAction::triggered, &action_, [this] {
    if (updater_) updater_->checkForUpdates();
  });
  if (updater_) {
    resultConnection_ = updater_->checked().connect([this](const NCUpdateCheckResult& result) {
      // Replaces the dialog of an earlier check, destroying it even if it is still open. The
      // dialog has no parent, so dialog_ is its only owner and keeps it after it is closed.
      dialog_ = std::make_unique<NCUpdateDialog>(result);
      // Not exec(): a nested event loop would run the main loop's jobs inside it.
      dialog_->open();
    });
  }
}

NCCheckForUpdatesCommand::~NCCheckForUpdatesCommand() {
  // A lambda cannot be named for disconnecting, so this matches by sender, signal and receiver.
  // The action must outlive the command, since it is used here.
  QObject::disconnect(&action_, &QAction::triggered, &action_, nullptr);
}

QDialog* NCCheckForUpdatesCommand::dialog() const { return dialog_.get(); }

NCUpdateDialog::NCUpdateDialog(const NCUpdateCheckResult& result, QWidget* parent)
    : QDialog(parent), result_(result) {
  setWindowTitle(QStringLiteral("Software Update"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QString::fromStdString(result.title), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setObjectName(QStringLiteral("title"));
  layout->addWidget(title);
  auto* message = new QLabel(QString::fromStdString(result.message), this);
  message->setObjectName(QStringLiteral("message"));
  message->setWordWrap(true);
  layout->addWidget(message);
  if (!result.notes.empty()) {
    QString text = QString::fromStdString(result.notes);
    if (text.size() > kMaxNotesCharacters) {
      // The limit counts UTF-16 units. If unit 20,000 is the first half of a pair, 19,999 are
      // kept, and the ellipsis is added on top.
      qsizetype keep = kMaxNotesCharacters;
      if (text.at(keep - 1).isHighSurrogate()) --keep;  // never half a character
      text.truncate(keep);
      text += QChar(0x2026);
    }
    auto* notes = new QLabel(text);
    notes->setObjectName(QStringLiteral("notes"));
    notes->setWordWrap(true);
    notes->setTextFormat(Qt::PlainText);
    notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("notesArea"));
    // Lets the label take the scroll area's width, so long notes wrap and scroll downwards.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll area takes ownership of the label, which was created without a parent.
    scroll->setWidget(notes);
    scroll->setMinimumWidth(360);
    scroll->setMaximumHeight(kNotesHeight);
    layout->addWidget(scroll);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  if (result.kind == NCUpdateCheckResult::Kind::updateAvailable) {
    auto* download = new QPushButton(QStringLiteral("Download"), this);
    download->setObjectName(QStringLiteral("download"));
    const QUrl url(QString::fromStdString(result.downloadURL));
    QObject::connect(download, &QPushButton::clicked, this, [this, url] {
      // The dialog closes whether or not a browser could be opened.
      QDesktopServices::openUrl(url);
      accept();
    });
    buttons->addWidget(download);
  }
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setDefault(result.kind != NCUpdateCheckResult::Kind::updateAvailable);
  QObject::connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  // The search is recursive and so reaches the notes inside the scroll area too. Text taken from
  // the feed, such as the version in the message, appears literally and never as rich text.
  for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  // Never wider or taller than the screen it opens on.
  if (const QScreen* screen = this->screen()) setMaximumSize(screen->availableGeometry().size());
}

}  // namespace veyra::nc
