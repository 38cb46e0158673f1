// The home as the real root builds it over the demo account: what only shows when the shell is built
// first and placed under the root's theme afterwards.
#include <gtest/gtest.h>
#include <QLabel>
#include <QTest>

#include "app/core/services/appearance.h"
#include "app/ui/kit/motion.h"
#include "tests/support/await.h"
#include "tests/support/demo_root.h"

namespace veko::test {
namespace {

// The lightest (dark theme) or darkest (light theme) grey of the title's area: the text's own tone.
int textTone(QWidget* root, QLabel* title, bool dark) {
  const QImage picture = root->grab(QRect(title->mapTo(root, QPoint(0, 0)), title->size())).toImage();
  int extreme = dark ? 0 : 255;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const int grey = qGray(picture.pixel(x, y));
      extreme = dark ? std::max(extreme, grey) : std::min(extreme, grey);
    }
  return extreme;
}

TEST(ShellOverTheDemo, EveryTitleBarIsReadableInBothThemes) {
  ui::Motion::setReduced(true);
  for (bool dark : {false, true}) {
    DemoRoot demo(/*desktop=*/true);
    ASSERT_TRUE(waitUntil([&] { return !demo.adapter->loading(); }));
    await(demo.adapter->appearance()->setTheme(dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard));
    ASSERT_TRUE(demo.enter());
    auto* shell = demo.root->findChild<VekoShell*>();
    for (int index : {0, 1, 2, 4}) {
      shell->selectDestination(index);
      QTest::qWait(30);
      auto* bar = shell->findChild<QWidget*>(QStringLiteral("shell-title-bar-%1").arg(index));
      auto* title = bar->findChild<QLabel*>(QStringLiteral("shell-title"));
      ASSERT_TRUE(title && title->isVisible()) << index;
      const int tone = textTone(demo.root, title, dark);
      if (dark) {
        EXPECT_GT(tone, 200) << "destination " << index;
      } else {
        EXPECT_LT(tone, 60) << "destination " << index;
      }
    }
  }
  ui::Motion::setReduced(false);
}

}  // namespace
}  // namespace veko::test
