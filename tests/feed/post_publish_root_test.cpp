// Publishing as the real program offers it: the root over the offline demo.

#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/core/demo/demo.h"
#include "app/platform/preferences.h"
#include "app/ui/feed/feed_screen.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/feed/post_composer.h"
#include "app/ui/feed/post_detail.h"
#include "app/ui/feed/post_forward.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "tests/feed/feed_demo_root.h"
#include "tests/support/await.h"

namespace veko::test {
namespace {

// The demo as the next start of the program finds it: a new demo backend over the stored document.
QJsonObject storedPost(DemoRoot& demo, const QString& body) {
  // Opens the preferences file of the demo's own directory again, so the answer rests on what was
  // stored and not on what the running session holds.
  auto prefs = std::make_shared<Preferences>(demo.dir.filePath("preferences.ini"));
  const QString key = QString::fromLatin1(DemoBackend::kStateKey);
  // The first function loads the state, or an empty string if the key is absent. The second drops
  // every write, so looking at the stored document cannot change it. The shared pointer in the
  // loader keeps the preferences alive as long as the backend.
  DemoBackend again([prefs, key] { return prefs->string(key).value_or(QString()); }, [](const QString&) {});
  const QJsonObject reply = await(again.call("/posts?scope=world"));
  // Posts are matched by their body and the first match wins, so a test needs a body that no other
  // post has.
  for (const QJsonValue& post : reply.value("posts").toArray())
    if (post.toObject().value("body").toString() == body) return post.toObject();
  // An empty object stands for a post that was not found, which callers see through isEmpty() or
  // through a missing field.
  return {};
}

using PublishOverTheDemo = FeedDemoTest;

TEST_F(PublishOverTheDemo, TheComposeButtonPublishesAnOwnPost) {
  VekoShell* shell = openFeed();
  ASSERT_NE(shell, nullptr);
  auto* compose = shell->findChild<QToolButton*>("compose-button");
  ASSERT_NE(compose, nullptr);
  ASSERT_TRUE(waitUntil([&] { return compose->isVisible(); }));
  EXPECT_EQ(compose->accessibleName(), "发布动态");
  compose->click();
  ComposeScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<ComposeScreen*>()) != nullptr; }));
  // The demo has no group identities to offer: it says so with an empty list, not a failure, and the
  // own identity publishes.
  ASSERT_TRUE(waitUntil([&] { return !page->loadingIdentities(); }));
  EXPECT_EQ(page->findChild<QLabel*>("post-compose-identities-failed"), nullptr);
  EXPECT_TRUE(waitUntil([&] { return page->editor()->hasFocus(); }));
  QTest::keyClicks(page->editor(), "evening walk");
  // Publishing closes and deletes the page, which would leave the plain pointer dangling. The
  // QPointer turns null at that moment, and the wait below watches for it.
  QPointer<ComposeScreen> alive(page);
  // A public post belongs to the world list, which is where both the session check and
  // storedPost() look for it.
  page->selectScope("public");
  page->findChild<QPushButton*>("post-compose-publish")->click();
  ASSERT_TRUE(waitUntil([&] { return !alive; }));
  auto* feed = shell->findChild<FeedScreen*>();
  ASSERT_NE(feed, nullptr);
  // The new post has to be at the front of the list, not merely somewhere in it.
  EXPECT_TRUE(waitUntil([&] {
    const QList<QJsonObject>& posts = demo.session->worldPosts();
    return !posts.isEmpty() && posts.first().value("body").toString() == "evening walk";
  }));
  // Kept over a restart.
  EXPECT_FALSE(storedPost(demo, "evening walk").isEmpty());
}

TEST_F(PublishOverTheDemo, ACardOpensItsDetailWhereARepliesReachesTheFeed) {
  VekoShell* shell = openFeed();
  ASSERT_NE(shell, nullptr);
  auto* feed = shell->findChild<FeedScreen*>();
  ASSERT_TRUE(waitUntil([&] { return feed->card(0, "p1") != nullptr; }));
  PostCard* card = feed->card(0, "p1");
  card->actionBar()->button("reply")->click();
  PostDetailScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<PostDetailScreen*>()) && !page->loading(); }));
  // The card's reply button opens the page ready to type, so the keys below need no click first.
  EXPECT_TRUE(waitUntil([&] { return page->replyInput()->hasFocus(); }));
  QTest::keyClicks(page->replyInput(), "lovely");
  // Ctrl+Return sends the reply from the keyboard.
  QTest::keyClick(page->replyInput(), Qt::Key_Return, Qt::ControlModifier);
  // The reply can be on the page while its request still runs, so the page must also be idle
  // before the stored document is read.
  ASSERT_TRUE(waitUntil([&] { return page->replyBodies().contains("lovely") && !page->busy(); }));
  const QString body = page->shown()->value("body").toString();
  const QJsonArray kept = storedPost(demo, body).value("comments").toArray();
  // last() may not be called on an empty array, so this check has to stop the test first.
  ASSERT_FALSE(kept.isEmpty());
  EXPECT_EQ(kept.last().toObject().value("body").toString(), "lovely");
  // Every control of the page has a name a screen reader can say.
  for (auto* button : page->findChildren<QAbstractButton*>()) {
    if (!button->isVisible()) continue;
    EXPECT_FALSE(button->accessibleName().isEmpty() && button->text().isEmpty()) << button->objectName().toStdString();
  }
  // Its share button opens the forward sheet of the shell's links.
  for (auto* share : page->findChildren<QToolButton*>("post-detail-forward")) {
    // The page may hold more than one button of this name; only one that can be seen is pressed.
    if (share->isVisible()) share->click();
  }
  PostForwardSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = demo.root->findChild<PostForwardSheet*>()) != nullptr; }));
  // No forward is being sent, so Escape is allowed to close the sheet.
  QTest::keyClick(sheet->searchField(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return demo.root->findChild<PostForwardSheet*>() == nullptr; }));
  ui::Navigator::of(page)->maybePop();
  ASSERT_TRUE(waitUntil([&] { return demo.root->findChild<PostDetailScreen*>() == nullptr; }));
  // The card is looked up again on each try, since the feed may have rebuilt it after the reply
  // and the earlier pointer may be stale. The name "回复，1" carries the new count of replies.
  EXPECT_TRUE(waitUntil([&] {
    PostCard* now = feed->card(0, "p1");
    return now && now->actionBar()->button("reply")->accessibleName() == "回复，1";
  }));
}

TEST_F(PublishOverTheDemo, SharedPostsOfEveryChatOpenTheirDetail) {
  ASSERT_TRUE(demo.enter());
  const SocialLinks links = socialLinks(demo.adapter);
  // These check that each link is set, without calling it. A link left empty would give a shared
  // post's card nothing to open.
  EXPECT_TRUE(links.openPostDetail);
  EXPECT_TRUE(links.forwardPost);
  // The chat screens get their links through these options, so the detail link has to survive that
  // step too.
  EXPECT_TRUE(chatScreenOptions(links).social.openPostDetail);
}

}  // namespace
}  // namespace veko::test
