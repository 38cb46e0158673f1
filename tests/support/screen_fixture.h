#pragma once
// A screen under test: the session of SessionTest (loopback server, manual clock, recorded encryption)
// and a themed window whose navigator holds the page, with a message host for toasts, reduced motion
// and the grab helpers. The fixtures of the screen families build on it and add their own routes.
//
//   class FeedScreensTest : public ScreenTest { ... show(new FeedScreen(...)); ... };
#include <QWidget>
#include <memory>

#include "app/core/services/translation.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"
#include "tests/support/screen_window.h"
#include "tests/support/session_fixture.h"

namespace veko::test {

class ScreenTest : public SessionTest {
 protected:
  ScreenTest() {
    ui::Motion::setReduced(true);
    facts.setUser({{"id", "me"}, {"name", "me"}});
  }
  // A fixture whose pages refer to its own members resets `window` first in its own destructor.
  ~ScreenTest() override {
    window.reset();
    ui::Motion::setReduced(false);
    setCurrentLanguage(QStringLiteral("zh"));
  }

  // Lets queued work and deferred deletions run.
  static void settle(int rounds = 3) { settleEvents(rounds); }

  // A new window of `size` in the light or dark theme whose navigator holds `home` as its first route;
  // the caller lets it settle.
  void showWindow(QWidget* home, QSize size, bool dark) { showScreenWindow(window, nav, home, size, dark); }

  QString toastText() const {
    auto* host = ui::SnackBarHost::of(window.get());
    return host ? host->currentText() : QString();
  }

  // Saves what the window shows (or `extra`, a window of its own such as a menu) when VEKO_GRAB_DIR
  // names a folder, for looking at.
  void picture(const QString& name, QWidget* extra = nullptr) {
    if (qEnvironmentVariable("VEKO_GRAB_DIR").isEmpty()) return;
    settle();
    keepPicture((extra ? extra : window.get())->grab().toImage(), name);
  }

  ShellFacts facts;
  std::unique_ptr<QWidget> window;
  ui::Navigator* nav = nullptr;
};

}  // namespace veko::test
