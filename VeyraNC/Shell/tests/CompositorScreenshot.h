#pragma once
// The compositor's own picture of its output, for the tests that run under
// scripts/with-weston.sh (weston with its debug protocols on).

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <string>

namespace veyra::nc::test {

// The output as weston shows it (weston-screenshooter, through weston's debug
// protocol); null with `error` set when it could not take one.
inline QImage compositorScreenshot(std::string& error) {
  QTemporaryDir dir;
  QProcess shooter;
  shooter.setWorkingDirectory(dir.path());
  shooter.start(QStringLiteral("weston-screenshooter"), {});
  if (!shooter.waitForFinished(20000) || shooter.exitStatus() != QProcess::NormalExit ||
      shooter.exitCode() != 0) {
    error = "weston-screenshooter failed: " + shooter.readAllStandardError().toStdString();
    return {};
  }
  const QStringList files =
      QDir(dir.path()).entryList({QStringLiteral("wayland-screenshot-*.png")}, QDir::Files);
  if (files.isEmpty()) {
    error = "weston-screenshooter wrote no picture";
    return {};
  }
  return QImage(dir.filePath(files.first())).convertToFormat(QImage::Format_RGB32);
}

}  // namespace veyra::nc::test
