// The test's own D-Bus daemon goes with the test program, however that ends.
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
  const QStringList started = killedMidRun(QStringLiteral("PrivateBus.StartsABusAndIsKilled"), 1);
  ASSERT_EQ(started.size(), 1) << "the child noted no bus";
  EXPECT_TRUE(waitUntil([&] { return !running(started[0]); }, Waiting{20000}))
      << "dbus-daemon " << started[0].toStdString() << " runs on";
}

}  // namespace
}  // namespace veko::test
