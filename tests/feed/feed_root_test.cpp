// The feeds as the real program shows them: the root over the offline demo.

#include <gtest/gtest.h>
#include <QTest>
#include <QToolButton>

#include "app/ui/feed/feed_screen.h"
#include "app/ui/feed/feed_text.h"
#include "app/ui/feed/follow_controls.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/kit/lazy_list.h"
#include "tests/feed/feed_demo_root.h"

namespace veko::test {
namespace {

using FeedOverTheDemo = FeedDemoTest;

TEST_F(FeedOverTheDemo, BothPagesShowTheDemoPostsAndALikeShows) {
  VekoShell* shell = openFeed();
  ASSERT_NE(shell, nullptr);
  auto* feed = shell->findChild<FeedScreen*>();
  ASSERT_NE(feed, nullptr);
  ASSERT_TRUE(waitUntil([&] { return feed->list(0)->keys().contains("p1"); }));
  EXPECT_TRUE(waitUntil([&] { return feed->list(1)->keys().contains("p2"); }));
  // The title bar carries the bell of the notification center.
  EXPECT_NE(shell->findChild<QWidget*>("social-notifications-button"), nullptr);

  PostCard* card = feed->card(0, "p1");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChild<FeedText*>()->text(), "下班后绕了点路，发现河边的日落很漂亮。\n有时候，慢一点也很好。");
  QToolButton* like = card->actionBar()->button("like");
  EXPECT_EQ(like->accessibleName(), "点赞，3");
  like->click();
  EXPECT_TRUE(waitUntil([&] { return like->accessibleName() == "取消点赞，4"; }));
  // Every icon button of the card has a name a screen reader can say.
  for (auto* button : card->findChildren<QToolButton*>()) EXPECT_FALSE(button->accessibleName().isEmpty());
}

TEST_F(FeedOverTheDemo, TheFriendsScreensFollowButtonIsTheFollowControl) {
  ASSERT_TRUE(demo.enter());
  const SocialLinks links = socialLinks(demo.adapter);
  ASSERT_TRUE(links.followButton);
  std::unique_ptr<QWidget> button(links.followButton({{"id", "stranger"}, {"name", "stranger"}}, {}));
  auto* follow = qobject_cast<FollowButton*>(button.get());
  ASSERT_NE(follow, nullptr);
  EXPECT_EQ(follow->text(), "关注");
}

}  // namespace
}  // namespace veko::test
