#pragma once
// The feeds as the real program shows them: the root over the offline demo, with reduced motion for the
// length of each test (also when an assertion ends it early).
//
//   using FeedOverTheDemo = FeedDemoTest;
//   TEST_F(FeedOverTheDemo, ...) { VekoShell* shell = openFeed(); ASSERT_NE(shell, nullptr); ... }
#include <gtest/gtest.h>

#include "app/ui/kit/motion.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/shell_links.h"
#include "tests/support/demo_root.h"

namespace veko::test {

class FeedDemoTest : public ::testing::Test {
 protected:
  // Set before the root is made and cleared after it has gone, whatever the test does in between.
  struct ReducedMotion {
    ReducedMotion() { ui::Motion::setReduced(true); }
    ~ReducedMotion() { ui::Motion::setReduced(false); }
  };

  // From the sign-in home into the demo account's shell, its feed tab shown; null when the demo did not open.
  VekoShell* openFeed() {
    if (!demo.enter()) return nullptr;
    auto* shell = demo.root->findChild<VekoShell*>();
    shell->selectDestination(0);
    return shell;
  }

  ReducedMotion motion;
  DemoRoot demo{/*desktop=*/true};
};

}  // namespace veko::test
