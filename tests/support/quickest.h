#pragma once
// Two cases timed side by side in one test: each case's quickest of three runs is the one least slowed
// by the rest of a busy machine, so the two compare fairly whatever else runs.
#include <QElapsedTimer>
#include <algorithm>
#include <functional>
#include <limits>

namespace veko::test {

// The quickest of three runs of `timed`, in nanoseconds. `before` and `after` run outside the timing in
// each round: making what is timed, taking away what it made.
inline qint64 quickestOfThree(const std::function<void()>& timed, const std::function<void()>& before = {},
                              const std::function<void()>& after = {}) {
  qint64 best = std::numeric_limits<qint64>::max();
  for (int round = 0; round < 3; ++round) {
    if (before) before();
    QElapsedTimer timer;
    timer.start();
    timed();
    best = std::min(best, timer.nsecsElapsed());
    if (after) after();
  }
  return best;
}

}  // namespace veko::test
