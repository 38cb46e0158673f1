#pragma once
// The feed's screens under test: a real session on the loopback server, the tab shell with the real
// feed on its first destination, in a themed window with a navigator and a message host.
#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "app/core/services/translation.h"
#include "app/ui/feed/feed_screen.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell_facts.h"
#include "tests/feed/feed_server.h"
#include "tests/support/screen_fixture.h"

namespace veko::test {

class FeedScreensTest : public ScreenTest {
 protected:
  FeedScreensTest() {
    server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
    server.route("GET", "/friends", [this](const TestRequest&) {
      return TestResponse::json({{"friends", friendRows}, {"following", followingRows}, {"followers", followerRows}});
    });
    feed.install(server);
    signIn("me");
  }
  // The shell refers to the routes and links below.
  ~FeedScreensTest() override { window.reset(); }

  void reload() {
    await(session->refresh());
    settle();
  }

  // A window whose navigator holds `home`.
  void show(QWidget* home, QSize size = {1280, 860}, bool dark = false) {
    showWindow(home, size, dark);
    settle();
  }

  // The shell on its feed destination.
  FeedScreen* showFeed(QSize size = {1280, 860}, bool dark = false) {
    ShellScreens screens;
    screens.feed = [this](const ShellScreenContext& context) -> QWidget* {
      screen = new FeedScreen(session.get(), &facts, links, &context);
      return screen;
    };
    shell = new VekoShell(&facts, routes, screens);
    show(shell, size, dark);
    shell->selectDestination(0);
    settle();
    return screen;
  }

  // The list of a page scrolled to its end.
  void scrollToEnd(int page) {
    ui::LazyList* list = screen->list(page);
    for (int i = 0; i < 5; ++i) {
      list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
      settle();
    }
  }

  // Requests for the older posts of a feed ("world" or "friends").
  int olderReads(const QString& scope) const {
    int n = 0;
    for (const TestRequest& r : server.requests())
      if (r.method == "GET" && r.path() == "/posts" && r.query().contains("scope=" + scope + "&") &&
          r.query().contains("before="))
        ++n;
    return n;
  }

  ShellRoutes routes;
  SocialLinks links;
  FeedServer feed;
  QJsonArray friendRows, followingRows, followerRows;
  VekoShell* shell = nullptr;
  FeedScreen* screen = nullptr;
};

}  // namespace veko::test
