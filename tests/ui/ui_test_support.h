#pragma once
// Small helpers for the widget tests of this folder.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <functional>

#include "tests/support/pace.h"

namespace veko::test {

// Spins the event loop until `done` holds or `ms` pass; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > patience(ms)) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(1);
  }
  return true;
}

}  // namespace veko::test
