// The buttons of the pages that open a menu, over a real session on the loopback server: each opens its
// menu for a screen reader's press and for Space and Enter, not for the mouse alone.
#include <gtest/gtest.h>
#include <QJsonArray>
#include <QToolButton>
#include <functional>

#include "app/core/base/spawn.h"
#include "app/ui/chats/group_details.h"
#include "app/ui/chats/login_devices.h"
#include "app/ui/feed/post_detail.h"
#include "app/ui/kit/accessibility.h"
#include "tests/support/manual_clock.h"
#include "tests/support/menu_button.h"
#include "tests/support/screen_fixture.h"

namespace veko::test {
namespace {

class MenuButtonsTest : public ScreenTest {
 protected:
  MenuButtonsTest() {
    ui::installAccessibilityRules();
    server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
    server.route("GET", "/posts/p1", TestResponse::json({{"post", post}}));
    // Seen from a phone, the computer's row has the menu that locks it or signs it out.
    server.route(
        "GET", "/auth/sessions",
        TestResponse::json(
            {{"sessions",
              QJsonArray{
                  QJsonObject{{"id", "phone"},
                              {"label", "phone"},
                              {"platform", "android"},
                              {"deviceSlot", "phone"},
                              {"current", true}},
                  QJsonObject{{"id", "pc"}, {"label", "pc"}, {"platform", "linux"}, {"deviceSlot", "computer"}}}}}));
    server.route("GET", "/chats/g1", TestResponse::json({{"chat", QJsonObject::fromVariantMap(ownedGroup())}}));
    links.openReport = [](QWidget*, QString, QString) -> QCoro::Task<void> { co_return; };
    signIn("me");
  }
  ~MenuButtonsTest() override { window.reset(); }

  static QVariantMap ownedGroup() {
    return {{"id", "g1"},
            {"kind", "group"},
            {"name", "Book club"},
            {"ownerId", "me"},
            {"role", "owner"},
            {"canManage", true},
            {"memberCount", 2},
            {"members", QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}, {"role", "owner"}},
                                     QVariantMap{{"id", "ann"}, {"name", "Ann"}, {"role", "member"}}}}};
  }

  const QJsonObject post{{"id", "p1"},
                         {"body", "hello"},
                         {"scope", "public"},
                         {"createdAt", "2026-01-01T00:00:00Z"},
                         {"author", QJsonObject{{"id", "ann"}, {"name", "Ann"}}}};
  SocialLinks links;
};

TEST_F(MenuButtonsTest, EveryMenuButtonOpensItsMenuForAScreenReaderAndTheKeyboard) {
  // Each page is asked once it has its answer: a page that takes its answer makes its rows anew.
  const auto detail = [&] {
    auto* page = new PostDetailScreen(session.get(), &facts, links, post, false);
    return std::pair<QWidget*, std::function<bool()>>{page, [page] { return !page->loading(); }};
  };
  const struct {
    const char* button;
    std::function<std::pair<QWidget*, std::function<bool()>>()> page;
  } cases[] = {
      {"post-menu", detail},
      {"post-detail-order", detail},
      {"login-session-menu",
       [&] {
         return std::pair<QWidget*, std::function<bool()>>{new LoginDevicesScreen(session.get()),
                                                           [&] { return session->loginSessions().size() == 2; }};
       }},
      {"member-menu-ann",
       [&] {
         auto* page = new GroupScreen(session.get(), ownedGroup(), {});
         return std::pair<QWidget*, std::function<bool()>>{page, [page] { return !page->loading(); }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    showWindow(new QWidget(), {1000, 800}, false);
    const auto [page, answered] = c.page();
    spawn(nav->push(page));
    QToolButton* button = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      button = window->findChild<QToolButton*>(QString::fromLatin1(c.button));
      return answered() && button && button->isVisible() && button->isEnabled();
    }));
    settle();
    button = window->findChild<QToolButton*>(QString::fromLatin1(c.button));
    ASSERT_TRUE(button);
    EXPECT_EQ(waysThatOpenNoMenu(button), QStringList());
  }
}

}  // namespace
}  // namespace veko::test
