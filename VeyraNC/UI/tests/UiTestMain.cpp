// Test main for the widget and shell tests: a QApplication (offscreen unless
// QT_QPA_PLATFORM says otherwise), the application's fonts registered, a
// private XDG_RUNTIME_DIR, and Qt's warnings recorded so each test can fail on them.

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "VeyraNC/UI/Fonts.h"
#include "UiTestSupport.h"

namespace veyra::nc::test {

QStringList& qtWarnings() {
  static QStringList warnings;
  return warnings;
}

}  // namespace veyra::nc::test

namespace {

void recordMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  // The offscreen platform says so whenever a window asks for something only
  // a window system does (raise, size hints, keyboard grabs); not a fault.
  if (message.startsWith(QLatin1String("This plugin does not support")) &&
      QGuiApplication::platformName() == QLatin1String("offscreen"))
    return;
  veyra::nc::test::qtWarnings().push_back(message);
  fprintf(stderr, "Qt: %s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Each test process its own runtime folder (single-instance sockets and the like).
  std::string runtime;
  char pattern[] = "/tmp/veyra-ui-tests-XXXXXX";
  if (const char* dir = mkdtemp(pattern)) {
    runtime = dir;
    qputenv("XDG_RUNTIME_DIR", runtime.c_str());
  }
  qInstallMessageHandler(recordMessage);
  QApplication app(argc, argv);
  veyra::nc::registerBundledFonts();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!runtime.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
  }
  return result;
}
