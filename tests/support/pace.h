#pragma once
// How long a test may wait for an event on this machine as it is now. A bound on a wait guards against
// a hang; it is no measure of speed. On an idle machine it stays as written; when more tasks want a core
// than there are cores, each of them runs that much slower, and the bound stretches by the same factor.
// A wait that an idle machine ends in 1 s thus still ends in time while the machine runs four times its
// cores' worth of other work. Speed itself is measured in bench/, never bounded here.
//
// Header only: test programs without the Qt support library use it too.

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

namespace veko::test {

// Runnable tasks per online core over the last minute, at least 1 (and at most 16, so that a real hang
// still ends inside the test runner's own limit).
inline double slowness() {
  // Read again at most four times a second: waits ask in their loops.
  static std::atomic<double> last{1};
  static std::atomic<long long> readAt{-1};
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const long long before = readAt.load();
  if (before < 0 || now - before >= 250) {
    double load[1] = {0};
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    last = ::getloadavg(load, 1) == 1 && cores > 0 ? std::clamp(load[0] / double(cores), 1.0, 16.0) : 1.0;
    readAt = now;
  }
  return last;
}

// `ms` stretched by slowness(): the bound of a wait, or a time-out handed to Qt or to a child process
// (waitForFinished, QSignalSpy::wait). A negative `ms` (wait without end) stays as it is.
inline int patience(int ms) {
  if (ms < 0) return ms;
  return int(std::min(double(ms) * slowness(), 2e9));
}

}  // namespace veko::test
