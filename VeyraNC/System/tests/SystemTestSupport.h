#pragma once
// Shared pieces of the system services' tests: the Qt-warning check and a
// turn of the event loop until something happened.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>

#include "VeyraNC/UI/tests/UiTestSupport.h"

namespace veyra::nc::test {

// Every system test fails when Qt warned during it.
using SystemTest = UiTest;

// Turns Qt's event loop until `done` or `timeout` ms have passed.
inline bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace veyra::nc::test
