// The update check against a feed served on 127.0.0.1, the version and URL
// rules, and the check-can-start value arriving on the main thread.

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <thread>

#include "SystemTestSupport.h"
#include "VeyraNC/Shell/QtMainRunLoop.h"
#include "VeyraNC/System/UpdateCheck.h"
#include "platform/foundation/Log.h"

namespace veyra::nc::test {
namespace {

// A one-document HTTP server on 127.0.0.1, served by the main thread's event loop.
class FeedServer {
 public:
  FeedServer() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          request_ += socket->readAll();
          if (!request_.contains("\r\n\r\n")) return;
          ++requests;
          QByteArray reply =
              "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          socket->write(reply);
          socket->disconnectFromHost();
          request_.clear();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/feed.json";
  }

  QByteArray status = "200 OK";
  QByteArray body;
  int requests = 0;

 private:
  QTcpServer server_;
  QByteArray request_;
};

class UpdateCheck : public SystemTest {};

TEST_F(UpdateCheck, AgainstAFeedOnLoopback) {
  struct Row {
    const char* name;
    QByteArray status;
    QByteArray body;
    NCUpdateCheckResult::Kind kind;
    const char* message;
  };
  using K = NCUpdateCheckResult::Kind;
  const Row rows[] = {
      {"newer", "200 OK",
       R"({"version":"1.3.0","url":"https://example.org/download","notes":"Quieter fans."})",
       K::updateAvailable, "Veyra NC 1.3.0 is available — you have 1.2.0."},
      {"same", "200 OK", R"({"version":"v1.2","url":"https://example.org/download"})", K::upToDate,
       "Veyra NC 1.2.0 is the newest version available."},
      {"older", "200 OK", R"({"version":"1.1.9","url":"https://example.org/download"})",
       K::upToDate, "Veyra NC 1.2.0 is newer than the newest version available (1.1.9)."},
      {"malformed", "200 OK", R"({"version":"1.3.0", "url": )", K::failed,
       "The update information could not be read: it is not valid JSON."},
      {"no version", "200 OK", R"({"url":"https://example.org"})", K::failed,
       "The update information could not be read: it names no version."},
      {"bad version", "200 OK", R"({"version":"1.3-beta","url":"https://example.org"})", K::failed,
       "The update information could not be read: its version “1.3-beta” is not a version number."},
      {"unsafe page", "200 OK", R"({"version":"9.0","url":"file:///etc/passwd"})", K::failed,
       "The update information could not be read: its download page is not a web address."},
      {"plain http page", "200 OK", R"({"version":"9.0","url":"http://example.org/download"})",
       K::failed,
       "The update information could not be read: its download page is not a secure (https://) "
       "address."},
      {"user-info page", "200 OK",
       R"({"version":"9.0","url":"https://accounts.example.org@evil.example/x"})", K::failed,
       "The update information could not be read: its download page does not name its host "
       "plainly."},
      {"not an object", "200 OK", R"(["1.3.0"])", K::failed,
       "The update information could not be read: it is not a JSON object."},
      {"empty", "200 OK", "", K::failed,
       "The update information could not be read: it is not valid JSON."},
      {"not found", "404 Not Found", "nope", K::failed, nullptr},
  };
  FeedServer server;
  QtMainRunLoop loop;
  NCUpdater updater(server.url(), "1.2.0", loop);
  QAction action(QStringLiteral("Check for Updates…"));
  NCCheckForUpdatesCommand command(action, &updater);
  ASSERT_TRUE(processEventsUntil([&] { return action.isEnabled(); }));
  for (const auto& row : rows) {
    server.status = row.status;
    server.body = row.body;
    action.trigger();
    EXPECT_FALSE(action.isEnabled()) << row.name << ": a second check could start while one runs";
    ASSERT_TRUE(processEventsUntil([&] { return command.dialog() && action.isEnabled(); }))
        << row.name;
    auto* dialog = dynamic_cast<NCUpdateDialog*>(command.dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible()) << row.name;
    EXPECT_EQ(dialog->result().kind, row.kind) << row.name;
    const QString shown = dialog->findChild<QLabel*>("message")->text();
    if (row.message) {
      EXPECT_EQ(shown.toStdString(), row.message) << row.name;
    } else {
      EXPECT_TRUE(shown.startsWith("Could not reach the update server:")) << shown.toStdString();
    }
    EXPECT_EQ(dialog->findChild<QPushButton*>("download") != nullptr,
              row.kind == K::updateAvailable);
    if (row.kind == K::updateAvailable) {
      EXPECT_EQ(dialog->findChild<QLabel*>("notes")->text(), "Quieter fans.");
      EXPECT_EQ(dialog->result().downloadURL, "https://example.org/download");
    }
    dialog->close();
  }
  EXPECT_EQ(server.requests, static_cast<int>(std::size(rows)));
}

TEST_F(UpdateCheck, NoServerGivesAClearMessage) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const auto port = closed.serverPort();
  closed.close();  // nothing listens there any more
  QtMainRunLoop loop;
  NCUpdater updater("http://127.0.0.1:" + std::to_string(port) + "/feed.json", "1.2.0", loop);
  std::optional<NCUpdateCheckResult> result;
  auto c = updater.checked().connect([&](const NCUpdateCheckResult& r) { result = r; });
  ASSERT_TRUE(processEventsUntil([&] { return updater.canCheckForUpdates(); }));
  updater.checkForUpdates();
  ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->kind, NCUpdateCheckResult::Kind::failed);
  EXPECT_EQ(result->message.rfind("Could not reach the update server: ", 0), 0u) << result->message;
}

TEST_F(UpdateCheck, CheckCanStartArrivesOnTheMainThread) {
  // The fetch runs on the updater's thread; every change of the value the
  // menu reads must still be made on the main thread.
  QtMainRunLoop loop;
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::thread::id> changedOn;
  std::thread::id fetchedOn;
  int checks = 0;
  NCUpdater updater(
      "https://updates.example.org/feed.json", "1.0", loop,
      [&](const std::string&, std::string&, const std::atomic<bool>&) {
        fetchedOn = std::this_thread::get_id();
        return std::optional<std::string>(R"({"version":"1.0","url":"https://x.org"})");
      });
  NCCheckForUpdatesViewModel model(&updater);
  EXPECT_FALSE(model.canCheckForUpdates());  // built false, like the menu item
  auto c1 = updater.canCheckForUpdatesChanged().connect(
      [&](bool) { changedOn.push_back(std::this_thread::get_id()); });
  auto c2 = updater.checked().connect([&](const NCUpdateCheckResult&) { ++checks; });
  ASSERT_TRUE(processEventsUntil([&] { return model.canCheckForUpdates(); }));
  for (int i = 0; i < 3; ++i) {
    updater.checkForUpdates();
    EXPECT_FALSE(model.canCheckForUpdates());
    ASSERT_TRUE(processEventsUntil([&] { return checks == i + 1 && model.canCheckForUpdates(); }));
  }
  EXPECT_NE(fetchedOn, mainThread);
  ASSERT_EQ(changedOn.size(), 7u);  // ready, then false/true per check
  for (const auto& id : changedOn) EXPECT_EQ(id, mainThread);
}

TEST_F(UpdateCheck, FeedURLRules) {
  struct Row {
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"https://updates.example.org/feed.json", true},
      {"HTTPS://updates.example.org/feed.json", true},
      {"http://127.0.0.1:8080/feed.json", true},
      {"http://127.5.6.7/feed.json", true},
      {"http://localhost/feed.json", true},
      {"http://[::1]:99/feed.json", true},
      {"http://updates.example.org/feed.json", false},
      {"http://127.0.0.1.evil.org/feed.json", false},
      {"http://user@evil.org/127.0.0.1", false},
      {"http://128.0.0.1/feed.json", false},
      {"ftp://127.0.0.1/feed.json", false},
      {"file:///tmp/feed.json", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isAllowedFeedURL(row.url), row.allowed) << row.url;

  // No feed, or a refused one: the command never enables.
  platform::foundation::ScopedLogCapture logs;
  QtMainRunLoop loop;
  for (const char* url : {"", "http://updates.example.org/feed.json"}) {
    NCUpdater updater(url, "1.0", loop);
    QAction action;
    NCCheckForUpdatesCommand command(action, &updater);
    QCoreApplication::processEvents();
    loop.drain();
    EXPECT_FALSE(action.isEnabled()) << url;
    action.trigger();
    EXPECT_EQ(command.dialog(), nullptr);
  }
  EXPECT_TRUE(logs.containsSubstring("update feed http://updates.example.org/feed.json refused"));
}

TEST(UpdateDownload, OnlyPlainHttpsPagesAreOpened) {
  struct Row {
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"https://example.org/download", true},
      {"HTTPS://example.org/download?v=1.3#mac", true},
      {"https://example.org:8443/download", true},
      {"https://[2001:db8::1]/download", true},
      {"http://example.org/download", false},  // readable and changeable on the way
      {"https://accounts.example.org@evil.example/x", false},
      {"https://user@host/", false},
      {"https://a@b", false},
      {"https://user:secret@example.org/", false},
      {"https://example.org\\@evil.example/", false},
      {"https://example.org /x", false},
      {"https://exam\nple.org/", false},
      {"https:///download", false},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isAllowedDownloadURL(row.url), row.allowed) << row.url;
}

TEST_F(UpdateCheck, LongNotesScrollInADialogThatStaysOnTheScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // 252 KB of notes made the dialog 42,090 px tall: as prose, and as one
  // unbroken word that no line break can help.
  std::string prose;
  while (prose.size() < 252 * 1024) prose += "Fixed a crash when the microphone went away. ";
  std::string word(252 * 1024, 'x');
  for (const std::string* notes : {&prose, &word}) {
    NCUpdateCheckResult result{NCUpdateCheckResult::Kind::updateAvailable, "A new version",
                               "Veyra NC 9.0 is available.", *notes,
                               "https://example.org/download"};
    NCUpdateDialog dialog(result);
    dialog.show();
    QCoreApplication::processEvents();
    // What the dialog asks for, not only what the window system granted it.
    EXPECT_LE(dialog.sizeHint().height(), screen.height()) << notes->size();
    EXPECT_LE(dialog.sizeHint().width(), screen.width()) << notes->size();
    EXPECT_LE(dialog.height(), screen.height()) << notes->size();
    EXPECT_LE(dialog.width(), screen.width()) << notes->size();
    auto* area = dialog.findChild<QScrollArea*>("notesArea");
    ASSERT_NE(area, nullptr);
    EXPECT_LE(area->height(), NCUpdateDialog::kNotesHeight);
    const QString shown = dialog.findChild<QLabel*>("notes")->text();
    EXPECT_EQ(shown.size(), NCUpdateDialog::kMaxNotesCharacters + 1);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_TRUE(QString::fromStdString(*notes).startsWith(shown.chopped(1)));
  }
  // Short notes are shown whole.
  NCUpdateDialog dialog({NCUpdateCheckResult::Kind::updateAvailable, "A new version", "",
                         "Quieter fans.", "https://example.org/download"});
  EXPECT_EQ(dialog.findChild<QLabel*>("notes")->text(), "Quieter fans.");
}

TEST(Versions, CompareTable) {
  struct Row {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Row rows[] = {
      {"1.2.0", "1.2", 0},           {"1.10", "1.9", 1},
      {"v2", "1.99.99", 1},          {"0.9.1", "0.10", -1},
      {"1.2.3.4", "1.2.3", 1},       {"1.2.", "1.2", std::nullopt},
      {"", "1", std::nullopt},       {"1.-2", "1", std::nullopt},
      {"1.2a", "1.2", std::nullopt}, {"99999999999999999999", "1", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(compareVersions(row.a, row.b), row.order) << row.a << " vs " << row.b;
}

}  // namespace
}  // namespace veyra::nc::test
