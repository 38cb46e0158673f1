// The following and followers lists: the relation lines, the notice and empty states, where the
// follow button goes, and which notifications rebuild the list.

#include "tests/people/people_support.h"

#include "app/ui/display_elements.h"
#include "app/ui/feed/follow_controls.h"
#include "app/ui/feed/people/following_screen.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

namespace {

QJsonObject person(const QString& id) { return {{"id", id}, {"name", id}}; }

QStringList relationLines(FollowingScreen* screen) {
  QStringList out;
  for (const QString& key : screen->list()->keys()) {
    if (key == FollowingScreen::kHeaderKey) continue;
    QWidget* row = screen->list()->rowWidget(key);
    auto* label = row ? row->findChild<QLabel*>("following-relation") : nullptr;
    out << key + "=" + (label ? label->text() : QString());
  }
  return out;
}

}  // namespace

class FollowingTest : public PeopleTest {};

TEST_F(FollowingTest, EachModeNamesTheRelation) {
  friendRows = {person("friend")};
  followingRows = {person("friend"), person("followed")};
  followerRows = {person("friend"), person("fan")};
  reload();
  auto* following = push(new FollowingScreen(session.get(), &facts, chatLinks(), false));
  EXPECT_EQ(relationLines(following), (QStringList{"friend=互相关注 · 已成为友人", "followed=你正在关注"}));
  EXPECT_EQ(following->findChild<QLabel*>("look-app-bar-title")->text(), "我的关注");
  picture("following-light");
  auto* followers = push(new FollowingScreen(session.get(), &facts, chatLinks(), true), {1280, 860}, true);
  EXPECT_EQ(relationLines(followers), (QStringList{"friend=互相关注 · 已成为友人", "fan=关注了你"}));
  EXPECT_EQ(followers->findChild<QLabel*>("look-app-bar-title")->text(), "我的粉丝");
  picture("followers-dark");
}

TEST_F(FollowingTest, AnEmptyListShowsTheNoticeFirst) {
  SessionProbe::statusNotice(*session) = Session::kOfflineText;
  auto* screen = push(new FollowingScreen(session.get(), &facts, chatLinks(), true));
  QWidget* header = screen->list()->rowWidget(FollowingScreen::kHeaderKey);
  ASSERT_NE(header, nullptr);
  auto* notice = header->findChild<QWidget*>("following-notice");
  auto* empty = header->findChild<QWidget*>("following-empty");
  ASSERT_NE(notice, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_LT(notice->y(), empty->y());
  QStringList texts;
  for (auto* label : empty->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("还没有粉丝")) << texts.join('|').toStdString();
  picture("followers-empty");
}

TEST_F(FollowingTest, TheButtonMovesBelowWhenNarrowOrLarge) {
  struct Case {
    int width;
    double scale;
    bool wide;
  };
  // 14 points scaled by 1.43 is 20.02: already too large.
  const QList<Case> cases = {{299, 1.0, false}, {300, 1.0, true}, {800, 20.0 / 14.0, true}, {800, 1.43, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.scale);
    EXPECT_EQ(followingEntryWide(c.width, c.scale), c.wide);
  }
  followingRows = {person("followed")};
  reload();
  for (const auto& [width, wide] : {std::pair{299, false}, std::pair{300, true}}) {
    SCOPED_TRACE(width);
    auto* screen = push(new FollowingScreen(session.get(), &facts, chatLinks(), false));
    QWidget* row = screen->list()->rowWidget("followed");
    ASSERT_NE(row, nullptr);
    auto* entry = qobject_cast<FollowingEntry*>(row);
    ASSERT_NE(entry, nullptr);
    entry->resize(width, entry->heightForWidth(width));
    auto* button = entry->findChild<FollowButton*>();
    auto* name = entry->findChild<QLabel*>("following-name");
    EXPECT_EQ(entry->wide(), wide);
    // Beside the name, or on a line of its own below it, at the right either way.
    EXPECT_EQ(button->y() >= name->mapTo(entry, QPoint(0, name->height())).y(), !wide);
    EXPECT_EQ(button->geometry().right(), width - 21);
  }
}

// When the other side follows back, 关注 becomes 互相关注 (longer still in English): the entry gives the
// button the room of its new text instead of cutting it at both ends.
TEST_F(FollowingTest, TheButtonGrowsWithItsText) {
  QWidget window;
  auto* line = new QLabel("name");
  auto* button = new QPushButton("关注");
  auto* entry = new FollowingEntry(
      line, button, [] { return 1.0; }, [] {}, &window);
  entry->resize(400, entry->heightForWidth(400));
  window.resize(400, entry->height());
  window.show();
  settle();
  button->setText("Following each other");
  EXPECT_TRUE(waitUntil([&] { return button->width() >= button->sizeHint().width(); }))
      << button->width() << " < " << button->sizeHint().width();
  EXPECT_EQ(button->geometry().right(), 400 - 21);
}

// The session answers at once, so the list makes its rows in its constructor, before the page is placed in
// the themed window: the buttons took the window's font without the theme's weight for buttons, measured
// their text by it and painted it bolder, so "Following each other" was cut at both ends.
TEST_F(FollowingTest, AButtonMadeBeforeThePageIsThemedFitsItsText) {
  friendRows = {person("friend")};
  followingRows = {person("friend"), person("followed")};
  followerRows = {person("friend"), person("fan")};
  reload();
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")}) {
    setCurrentLanguage(language);
    for (const bool followers : {false, true}) {
      for (const QSize size : {QSize(900, 600), QSize(1600, 1000)}) {
        SCOPED_TRACE(testing::Message() << language.toStdString() << (followers ? " followers " : " following ")
                                        << size.width());
        show(new QWidget(), size, /*dark=*/true);
        auto* screen = new FollowingScreen(session.get(), &facts, chatLinks(), followers);
        ASSERT_NE(screen->list()->rowWidget("friend"), nullptr);
        pending.push_back(std::make_shared<QCoro::Task<std::optional<QVariant>>>(nav->push(screen)));
        settle();
        QStringList seen;
        for (const QString& key : screen->list()->keys()) {
          if (key == FollowingScreen::kHeaderKey) continue;
          QWidget* row = screen->list()->rowWidget(key);
          ASSERT_NE(row, nullptr) << key.toStdString();
          auto* button = row->findChild<FollowButton*>();
          ASSERT_NE(button, nullptr);
          ASSERT_TRUE(button->isVisible());
          seen << button->text();
          // What the themed style asks for the same text, in a button made in place.
          QPushButton made(button->text(), window.get());
          made.setProperty("variant", button->property("variant"));
          EXPECT_GE(button->width(), made.sizeHint().width()) << button->text().toStdString();
          EXPECT_EQ(button->font().weight(), made.font().weight()) << button->text().toStdString();
        }
        const QStringList expected =
            language == "en" ? (followers ? QStringList{"Following each other", "Follow back"}
                                          : QStringList{"Following each other", "Following"})
                             : (followers ? QStringList{"互相关注", "回关"} : QStringList{"互相关注", "已关注"});
        EXPECT_EQ(seen, expected);
        // And every text a press passes through: the entry places the button by each.
        auto* button = screen->list()->rowWidget("friend")->findChild<FollowButton*>();
        for (const char* state : {"关注", "请稍候…", "回关", "已关注", "互相关注"}) {
          button->setText(veko::tr(screen, QString::fromUtf8(state)));
          QPushButton made(button->text(), window.get());
          made.setProperty("variant", button->property("variant"));
          EXPECT_TRUE(waitUntil([&] { return button->width() >= made.sizeHint().width(); }))
              << button->text().toStdString() << ": " << button->width() << " < " << made.sizeHint().width();
        }
      }
    }
  }
}

TEST_F(FollowingTest, OnlyAChangeOfTheListOrFriendsRebuilds) {
  followingRows = {person("a"), person("b")};
  reload();
  auto* screen = push(new FollowingScreen(session.get(), &facts, chatLinks(), false));
  const int before = screen->rebuilds();
  // An AI answer streaming notifies many times.
  for (int i = 0; i < 20; ++i) {
    SessionProbe::aiChat(*session).body += "字";
    emit session->changed();
  }
  settle();
  EXPECT_EQ(screen->rebuilds(), before);
  // Unfollowing here removes the entry as soon as the session's list changes.
  server.route("DELETE", "/follows/*", TestResponse::json({{"ok", true}}));
  followingRows = {person("b")};
  auto* button = qobject_cast<FollowButton*>(screen->list()->rowWidget("a")->findChild<FollowButton*>());
  ASSERT_NE(button, nullptr);
  auto toggling = button->toggle();
  ASSERT_TRUE(waitUntil([&] { return dialogButton("确认") != nullptr; }));
  dialogButton("确认")->click();
  await(toggling);
  EXPECT_TRUE(waitUntil([&] { return screen->list()->keys() == QStringList{FollowingScreen::kHeaderKey, "b"}; }));
  EXPECT_GT(screen->rebuilds(), before);
}
