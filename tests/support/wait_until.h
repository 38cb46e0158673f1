#pragma once
// The one wait of the tests: the Qt event loop runs until a condition holds or its time, stretched by how
// busy the machine is (tests/support/pace.h), has passed. The fixtures' own waitUntil differ only in the
// time they give and in whether they delete what deleteLater() left; each passes that here.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <algorithm>
#include <functional>
#include <initializer_list>

#include "tests/support/pace.h"

namespace veko::test {

struct Waiting {
  int timeoutMs = 5000;
  // Deletes what deleteLater() left after every round, as going back to the event loop does: a wait
  // from a test body's own level would otherwise keep a closed page's widgets alive.
  bool deferredDeletes = false;
};

// Returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, Waiting how) {
  QElapsedTimer timer;
  timer.start();
  qint64 bound = patience(how.timeoutMs);
  while (!done()) {
    if (timer.elapsed() > bound) {
      // Looked at again before giving up: load that rose during the wait stretches it too.
      bound = std::max<qint64>(bound, patience(how.timeoutMs));
      if (timer.elapsed() > bound) return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (how.deferredDeletes) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::usleep(200);
  }
  return true;
}

// A wait given as `{}` would take the overload of a time in milliseconds as 0 and look only once: the
// settling a test waits for then passes or fails by chance. Write `Waiting{}` or leave the time out.
bool waitUntil(const std::function<bool()>& done, std::initializer_list<int>) = delete;

}  // namespace veko::test
