#include "app/core/base/serial_chain.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QTimer>

using namespace veko;
using namespace veko::test;

namespace {
QCoro::Task<void> sleepMs(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await timer;
}
}  // namespace

TEST(SerialChain, OneAtATimeInOrderAndFailuresDoNotBlock) {
  SerialChain chain;
  QStringList log;
  int running = 0, maxRunning = 0;
  auto step = [&](QString name, int ms, bool fail) {
    return chain.run([&, name, ms, fail]() -> QCoro::Task<QString> {
      maxRunning = std::max(maxRunning, ++running);
      log << name + ":start";
      co_await sleepMs(ms);
      log << name + ":end";
      --running;
      if (fail) throw std::runtime_error("failed");
      co_return name;
    });
  };
  auto a = step("a", 20, false);
  auto b = step("b", 1, true);
  auto c = step("c", 1, false);
  EXPECT_EQ(chain.pending(), 3);
  EXPECT_EQ(await(c), QStringLiteral("c"));
  EXPECT_EQ(await(a), QStringLiteral("a"));
  EXPECT_THROW(await(b), std::runtime_error);
  EXPECT_EQ(maxRunning, 1);
  EXPECT_EQ(log, (QStringList{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
  EXPECT_TRUE(chain.idle());
}

TEST(SerialChain, DroppedTasksStillRunAndVoidWorks) {
  SerialChain chain;
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    (void)chain.run([&]() -> QCoro::Task<void> {
      co_await sleepMs(1);
      ++done;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return done == 3 && chain.idle(); }));
}
