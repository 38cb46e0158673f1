#pragma once
// Small helpers for the widget tests of this folder.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <functional>

#include "tests/support/wait_until.h"

namespace veko::test {

// Spins the event loop (deferred deletes included) until `done` holds or `ms` pass; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) { return waitUntil(done, Waiting{ms, true}); }

}  // namespace veko::test
