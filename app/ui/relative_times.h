#pragma once
// Texts such as "刚刚" or "5分钟前" go stale as time passes while their row stays. One minute tick for the
// whole window moves every such text on in place, so no list is rebuilt for it.
//
//   followRelativeTime(label, [label, createdAt] { label->setText(relativeTime(createdAt)); });

#include <QDateTime>
#include <QObject>
#include <functional>

namespace veko {

class Clock;

// What "now" is for relative texts: the clock their tick runs on.
QDateTime relativeTimeNow();

// Runs `refresh` now and again on every minute tick while `owner` lives.
void followRelativeTime(QObject* owner, std::function<void()> refresh);

// The clock relative texts read and tick by; null returns to the process clock. Tests hand in a manual one
// (and take it back before it goes).
void setRelativeTimeClock(Clock* clock);

}  // namespace veko
