// The world and friends pages over the loopback server: world control, footers, paging, and which
// cards a notification remakes.

#include "tests/feed/feed_ui_support.h"

#include <QBuffer>
#include <QMenu>

#include "app/core/session/social_inbox.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/feed_text.h"
#include "app/ui/feed_chrome.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/social_notification_button.h"
#include "tests/support/session_probe.h"
#include "tests/support/visual_tab_order.h"

using namespace veko;
using namespace veko::test;

namespace {

QString labelText(QWidget* root, const QString& name) {
  auto* label = root ? root->findChild<QLabel*>(name) : nullptr;
  return label ? label->text() : QString();
}

QWidget* row(FeedScreen* screen, int page, const QString& key) { return screen->list(page)->rowWidget(key); }

}  // namespace

class FeedScreenTest : public FeedScreensTest {};

TEST_F(FeedScreenTest, WorldControlClosesAndArchivesTheWorldPageOnly) {
  struct Case {
    const char* name;
    QJsonObject control;
    bool posts;
    QStringList keys;  // of the world page
    QString bannerText;
  };
  const QString banner = FeedScreen::kBannerKey;
  const QString empty = FeedScreen::kEmptyKey;
  const QList<Case> cases = {
      {"open", {{"revision", 1}}, true, {"p01", "p02"}, {}},
      {"paused, no posts",
       {{"revision", 2}, {"paused", true}},
       false,
       {banner, empty},
       "历史动态可只读浏览。关闭原因与可用互动请查看下方声明。"},
      {"paused and archived",
       {{"revision", 3}, {"paused", true}, {"archived", true}, {"announcementId", "p02"}},
       true,
       {banner, "p02"},
       "历史记录已封存，重新开放后恢复展示。请查看下方声明。"},
  };
  showFeed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed.world = c.posts ? QList<QJsonObject>{feedPost(1), feedPost(2)} : QList<QJsonObject>{};
    feed.worldControl = c.control;
    reload();
    EXPECT_EQ(screen->list(0)->keys(), c.keys);
    if (!c.bannerText.isEmpty()) {
      QWidget* shown = row(screen, 0, banner);
      ASSERT_NE(shown, nullptr);
      EXPECT_EQ(labelText(shown, "world-closed-title"), "世界动态暂时关闭");
      EXPECT_EQ(labelText(shown, "world-closed-text"), c.bannerText);
    }
    if (c.keys.contains(empty)) {
      const QStringList texts = [&] {
        QStringList out;
        for (auto* l : row(screen, 0, empty)->findChildren<QLabel*>()) out << l->text();
        return out;
      }();
      EXPECT_TRUE(texts.join('|').contains("下拉刷新查看最新声明。")) << texts.join('|').toStdString();
      // No footer under an empty page.
      EXPECT_EQ(screen->list(0)->paging(), ui::LazyList::Paging::none);
    }
    // The friends page is never closed.
    EXPECT_FALSE(screen->list(1)->keys().contains(banner));
  }
}

TEST_F(FeedScreenTest, FootersAndOneRequestForAHeldPage) {
  for (int n = 1; n <= 25; ++n) feed.world.append(feedPost(n));
  showFeed();
  reload();
  EXPECT_EQ(screen->list(0)->keys().size(), 20);
  auto* more = screen->findChild<QPushButton*>("social-load-more-0");
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->text(), "加载更早的动态");
  EXPECT_FALSE(more->isHidden());

  // The older page waits on the server; reaching the end again and the button ask nothing more.
  server.route("GET", "/posts", [this](const TestRequest& request) {
    if (request.query().contains("before=")) return TestResponse::held();
    QJsonArray first;
    for (int i = 0; i < 20; ++i) first.append(feed.world[i]);
    return TestResponse::json({{"posts", first}, {"hasMore", true}});
  });
  scrollToEnd(0);
  ASSERT_TRUE(waitUntil([&] { return olderReads("world") == 1; }));
  EXPECT_TRUE(screen->loading(0));
  EXPECT_EQ(labelText(screen, "social-footer-text-0"), "正在加载更早的动态…");
  EXPECT_TRUE(more->isHidden());
  scrollToEnd(0);
  await(screen->loadMore(0));
  QTest::qWait(50);
  EXPECT_EQ(olderReads("world"), 1);

  QJsonArray rest;
  for (int n = 21; n <= 25; ++n) rest.append(feedPost(n));
  ASSERT_TRUE(server.answerHeld("/posts", TestResponse::json({{"posts", rest}, {"hasMore", false}})));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(0); }));
  settle();
  EXPECT_EQ(screen->list(0)->keys().size(), 25);
  EXPECT_EQ(labelText(screen, "social-footer-text-0"), "没有更早的动态了");
  EXPECT_TRUE(more->isHidden());
  // At the end with nothing more: no request.
  scrollToEnd(0);
  QTest::qWait(50);
  EXPECT_EQ(olderReads("world"), 1);
}

TEST_F(FeedScreenTest, OnlyTheShownPageLoadsOlderPosts) {
  friendRows = QJsonArray{QJsonObject{{"id", "f"}, {"name", "f"}}};
  for (int n = 1; n <= 25; ++n) feed.friends.append(feedPost(n, "f", "friends"));
  showFeed();
  reload();
  ASSERT_EQ(screen->list(1)->keys().size(), 20);
  ASSERT_EQ(screen->page(), 0);
  // The friends list moves to its end while the world page is shown (as while swiping away).
  scrollToEnd(1);
  QTest::qWait(50);
  EXPECT_EQ(olderReads("friends"), 0);

  screen->selectPage(1);
  settle();
  ASSERT_TRUE(waitUntil([&] { return screen->page() == 1; }));
  scrollToEnd(1);
  ASSERT_TRUE(waitUntil([&] { return olderReads("friends") == 1; }));
}

TEST_F(FeedScreenTest, AStreamedAnswerRemakesNoCardAndALikeOnlyUpdatesItsOwn) {
  for (int n = 1; n <= 5; ++n) feed.world.append(feedPost(n));
  showFeed();
  reload();
  const qint64 made = screen->cardsMade();
  ASSERT_GT(made, 0);
  PostCard* first = screen->card(0, "p01");
  ASSERT_NE(first, nullptr);
  // The session notifies every 32 ms while an AI answer streams.
  for (int i = 0; i < 10; ++i) {
    SessionProbe::aiChat(*session).body += "x";
    SessionProbe::notify(*session);
  }
  settle();
  EXPECT_EQ(screen->cardsMade(), made);
  EXPECT_EQ(screen->card(0, "p01"), first);

  QToolButton* like = first->actionBar()->button("like");
  like->click();
  ASSERT_TRUE(waitUntil([&] { return like->accessibleName() == "取消点赞，1"; }));
  settle();
  EXPECT_EQ(screen->cardsMade(), made);
  EXPECT_EQ(screen->card(0, "p01"), first);
}

// The feed makes cards below the view before they are scrolled to: such a card follows its post while it
// waits, and it is the card shown when the post comes into view.
TEST_F(FeedScreenTest, ACardMadeAheadFollowsItsPostAndIsTheOneShown) {
  for (int n = 1; n <= 20; ++n) feed.world.append(feedPost(n));
  showFeed();
  reload();
  ui::LazyList* list = screen->list(0);
  const int bottom = list->verticalScrollBar()->value() + list->viewport()->height();
  // The card made furthest down, once the idle feed has made what it makes ahead.
  int index = -1;
  qint64 made = -1;
  ASSERT_TRUE(waitUntil([&] {
    const bool still = made == screen->cardsMade();
    made = screen->cardsMade();
    settle();
    return still;
  }));
  for (int i = 0; i < feed.world.size(); ++i)
    if (screen->card(0, feed.world[i].value("id").toString())) index = i;
  ASSERT_GE(index, 0);
  const QString id = feed.world[index].value("id").toString();
  PostCard* card = screen->card(0, id);
  ASSERT_GT(list->rowTop(id), bottom);

  feed.world[index]["body"] = QStringLiteral("post %1, edited").arg(index + 1);
  reload();
  ASSERT_EQ(screen->card(0, id), card);
  EXPECT_EQ(card->findChild<FeedText*>()->text(), feed.world[index].value("body").toString());

  list->scrollToKey(id);
  settle();
  EXPECT_EQ(screen->card(0, id), card);
  EXPECT_TRUE(card->isVisible());
  EXPECT_TRUE(list->viewport()->rect().contains(card->geometry().topLeft()));
  EXPECT_EQ(card->findChild<FeedText*>()->text(), feed.world[index].value("body").toString());
}

// A like or a bookmark changes the action bar alone: the card keeps its author row, body and height (it
// was measured while its new content was not laid out, and shrank to its bar), and the keyboard stays on
// the control that was pressed.
TEST_F(FeedScreenTest, ALikeOrBookmarkFromTheKeyboardKeepsTheCardWholeAndTheKeyboardOnIt) {
  for (int n = 1; n <= 3; ++n) feed.world.append(feedPost(n));
  showFeed();
  reload();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (const char* kind : {"like", "bookmark"}) {
    SCOPED_TRACE(kind);
    PostCard* card = screen->card(0, "p02");
    ASSERT_NE(card, nullptr);
    const int height = card->height();
    QWidget* author = card->findChild<QWidget*>("post-author-row");
    QToolButton* button = card->actionBar()->button(kind);
    const QString before = button->accessibleName();
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return button->accessibleName() != before && !card->actionBar()->busy(); }));
    settle();
    EXPECT_EQ(screen->card(0, "p02"), card);
    EXPECT_EQ(card->findChild<QWidget*>("post-author-row"), author);
    EXPECT_EQ(card->height(), height);
    EXPECT_EQ(QApplication::focusWidget(), button);
  }
}

// The card and its author are reached and opened without a mouse: Tab stops that Enter presses.
TEST_F(FeedScreenTest, TheKeyboardOpensAPostAndItsAuthor) {
  feed.world.append(feedPost(1));
  QStringList opened;
  links.openPostDetail = [&](QWidget*, QVariantMap post, bool) -> QCoro::Task<void> {
    opened << "post " + post.value("id").toString();
    co_return;
  };
  links.openUserProfile = [&](QWidget*, QVariantMap person, bool) -> QCoro::Task<void> {
    opened << "author " + person.value("id").toString();
    co_return;
  };
  showFeed();
  reload();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  PostCard* card = screen->card(0, "p01");
  ASSERT_NE(card, nullptr);
  auto* author = card->findChild<QWidget*>("post-author-row");
  ASSERT_NE(author, nullptr);
  EXPECT_TRUE(card->focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(author->focusPolicy() & Qt::TabFocus);
  EXPECT_FALSE(author->accessibleName().isEmpty());
  card->setFocus(Qt::TabFocusReason);
  QTest::keyClick(card, Qt::Key_Return);
  author->setFocus(Qt::TabFocusReason);
  QTest::keyClick(author, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened, (QStringList{"post p01", "author a"}));
}

// Tab walks a card as it is drawn: the card, its author (top left), the post's options (top right), then
// the action bar from left to right; Shift+Tab the other way. Also once the card has made its author row
// again for a changed post: a part made later joins the window's Tab order at its end.
TEST_F(FeedScreenTest, TabWalksACardAsItIsDrawn) {
  ui::installAccessibilityRules();
  feed.world = {feedPost(1), feedPost(2)};
  links.openPostDetail = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
  links.openUserProfile = [](QWidget*, QVariantMap, bool) -> QCoro::Task<void> { co_return; };
  links.forwardPost = [](QWidget*, QVariantMap) -> QCoro::Task<void> { co_return; };
  links.openReport = [](QWidget*, QString, QString) -> QCoro::Task<void> { co_return; };
  showFeed();
  reload();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  PostCard* card = screen->card(0, "p01");
  ASSERT_NE(card, nullptr);
  for (const char* author : {"a", "b"}) {
    SCOPED_TRACE(author);
    if (QLatin1String(author) != QLatin1String("a")) {
      QJsonObject post = feedPost(1, author);
      post.insert("body", "changed");
      card->setPost(post);
      settle();
    }
    expectTabWalksAsDrawn(window.get(), card,
                          QStringLiteral("%1的动态 | 查看%1的主页 | 动态选项 | 回复，0 | 点赞，0 | 收藏动态 | 转发动态")
                              .arg(QLatin1String(author))
                              .toStdString());
  }
}

// The page's bar and tabs are drawn over the top of the list: Tab reaches them before the cards, as they are
// drawn.
TEST_F(FeedScreenTest, TabWalksTheFeedPageAsItIsDrawn) {
  ui::installAccessibilityRules();
  feed.world = {feedPost(1)};
  showFeed();
  reload();
  expectTabWalksAsDrawn(window.get(), screen, "打开个人面板 | 世界 | 友人 | a的动态 | 点赞，0 | 收藏动态");
}

TEST_F(FeedScreenTest, The21stPostLikedAndUnlikedFromItsCard) {
  for (int n = 1; n <= 25; ++n) feed.world.append(feedPost(n));
  showFeed();
  reload();
  ASSERT_TRUE(await(session->loadMorePosts(false)));
  settle();
  screen->list(0)->scrollToKey("p21");
  settle();
  PostCard* card = screen->card(0, "p21");
  ASSERT_NE(card, nullptr);
  QToolButton* like = card->actionBar()->button("like");
  like->click();
  ASSERT_TRUE(waitUntil([&] { return like->accessibleName() == "取消点赞，1"; }));
  ASSERT_TRUE(waitUntil([&] { return like->isEnabled(); }));  // the reload after it is over
  EXPECT_EQ(like->accessibleName(), "取消点赞，1");
  like->click();
  ASSERT_TRUE(waitUntil([&] { return like->accessibleName() == "点赞，0"; }));
  EXPECT_EQ(server.count("POST", "/posts/p21/like"), 2);
}

TEST_F(FeedScreenTest, LargerTextGrowsTheChromeAndTheListsTopInset) {
  struct Case {
    double scale;
    int toolbar;
    double tabs;
  };
  for (const Case& c : {Case{1.0, 56, 48.75}, Case{2.0, 60, 65.75}}) {
    EXPECT_DOUBLE_EQ(feedToolbarExtent(c.scale), c.toolbar);
    EXPECT_DOUBLE_EQ(feedTabsExtent(c.scale), c.tabs);
  }
  showFeed();
  facts.setTextScale(2.0);
  settle();
  feed.world = {feedPost(1)};
  reload();
  PostCard* card = screen->card(0, "p01");
  ASSERT_NE(card, nullptr);
  EXPECT_GE(card->mapTo(screen, QPoint(0, 0)).y(), static_cast<int>(60 + 65.75));
}

TEST_F(FeedScreenTest, TheBellShowsACountOnlyAboveZero) {
  auto* bell = new SocialNotificationButton(session.get(), {});
  show(bell);
  EXPECT_FALSE(bell->badgeShown());
  EXPECT_EQ(bell->accessibleName(), "通知管理");
  session->socialInbox().counts = {{"likes", 2}, {"follows", 1}};
  emit session->socialInbox().changed();
  EXPECT_TRUE(bell->badgeShown());
  EXPECT_EQ(bell->accessibleName(), "通知管理，3");
  session->socialInbox().counts.clear();
  emit session->socialInbox().changed();
  EXPECT_FALSE(bell->badgeShown());
}

TEST_F(FeedScreenTest, EveryLookAndLanguageNamesEveryButtonAndDrawsPictures) {
  // A picture the server holds, read through the shell's facts as the program reads it.
  QImage art(640, 430, QImage::Format_RGB32);
  art.fill(QColor(0x3a6ea5));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  art.save(&buffer, "PNG");
  facts.setBackendIdentity("loopback");
  facts.setImageReader([png](const QString&, ImageRead* read) { read->finish(png); });
  friendRows = QJsonArray{QJsonObject{{"id", "f"}, {"name", "林小雨"}}};
  QJsonObject pictured = feedPost(1);
  pictured.insert("body", "[图片]");
  pictured.insert("imageId", "img1");
  QJsonObject warned = feedPost(2, "me");
  warned.insert("moderation", QJsonObject{{"state", "warning"}, {"reason", "引战"}});
  warned.insert("likes", 12345);
  feed.world = {feedPost(3), pictured, warned};
  feed.worldControl = {{"revision", 4}, {"paused", true}};
  QJsonObject friendsPost = feedPost(4, "f", "friends");
  friendsPost.insert("imageId", "img2");
  feed.friends = {friendsPost};
  links.openReport = [](QWidget*, QString, QString) -> QCoro::Task<void> { co_return; };
  struct Look {
    QSize size;
    bool dark;
    const char* language;
  };
  for (const Look& look : {Look{{1280, 860}, false, "zh"}, Look{{1280, 860}, true, "en"}, Look{{860, 860}, true, "zh"},
                           Look{{860, 860}, false, "en"}}) {
    const QString name = QStringLiteral("%1-%2-%3")
                             .arg(look.size.width())
                             .arg(look.dark ? "dark" : "light")
                             .arg(QLatin1String(look.language));
    SCOPED_TRACE(name.toStdString());
    setCurrentLanguage(QLatin1String(look.language));
    window.reset();
    showFeed(look.size, look.dark);
    reload();
    ASSERT_NE(row(screen, 0, FeedScreen::kBannerKey), nullptr);
    PostCard* photoCard = screen->card(0, "p01");
    ASSERT_NE(photoCard, nullptr);
    auto* photo = photoCard->findChild<RemotePhoto*>("post-photo");
    ASSERT_NE(photo, nullptr);
    ASSERT_TRUE(waitUntil([&] { return photo->shown() == RemotePhoto::Shown::image; }));
    EXPECT_EQ(photo->height(), 210);
    // A card of a picture only is as tall as its picture and bar need.
    EXPECT_GE(photoCard->height(), photo->mapTo(photoCard, QPoint(0, photo->height())).y() + 48);
    // Without artwork behind them the cards are opaque, in the theme's card colour.
    EXPECT_TRUE(photoCard->opaque());
    EXPECT_EQ(photoCard->grab().toImage().pixelColor(2, 2), ui::buildVekoTheme(look.dark).surface);
    for (auto* button : window->findChildren<QAbstractButton*>()) {
      if (!button->isVisibleTo(window.get()) || !button->text().isEmpty()) continue;
      EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    }
    picture("feed-world-" + name);

    PostMenu* menu = screen->card(0, "p02")->menu();
    menu->click();
    settle();
    auto* popup = menu->findChild<QMenu*>("post-menu-popup");
    ASSERT_NE(popup, nullptr);
    picture("feed-menu-" + name, popup);
    popup->close();
    settle();

    screen->selectPage(1);
    ASSERT_TRUE(waitUntil([&] { return screen->page() == 1; }));
    settle();
    picture("feed-friends-" + name);
  }
}
