// The test's own D-Bus daemon, and the test program's own folders, go with the program however it ends.
#include <gtest/gtest.h>

#include "tests/services/private_bus.h"
#include "tests/support/ends_with_the_test.h"

namespace veko::test {
namespace {

TEST(PrivateBus, StartsABusAndIsKilled) {
  if (startedPidsFile().isEmpty()) GTEST_SKIP() << "runs only as the child of ItsDaemonEndsWithAKilledTestProgram";
  PrivateBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  noteStarted(bus.daemon());
  waitUntil([] { return false; }, Waiting{600000});
}

TEST(PrivateBus, ItsDaemonEndsWithAKilledTestProgram) {
  const KilledRun run = killedMidRun(QStringLiteral("PrivateBus.StartsABusAndIsKilled"), 1);
  ASSERT_EQ(run.started.size(), 1) << "the child noted no bus";
  EXPECT_TRUE(waitUntil([&] { return !running(run.started[0]); }, Waiting{20000}))
      << "dbus-daemon " << run.started[0].toStdString() << " runs on";
  EXPECT_TRUE(run.left.isEmpty()) << "left in the temporary folder: " << run.left.join(", ").toStdString();
}

}  // namespace
}  // namespace veko::test
