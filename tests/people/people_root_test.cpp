// The person pages as the real program opens them: the root over the offline demo.

#include <gtest/gtest.h>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <QLineEdit>
#include <QPlainTextEdit>
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/contact_details.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/feed/people/following_screen.h"
#include "app/ui/feed/people/profile_background.h"
#include "app/ui/feed/people/publisher_profile.h"
#include "app/ui/feed/people/social_management.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/feed/people/world_search.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/page_parts.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_context.h"
#include "tests/support/await.h"
#include "tests/support/demo_root.h"

namespace veko::test {
namespace {

// Searches the open dialog cards under root for a visible button whose text equals the given one
// exactly. It returns null while no such button is there, so the tests poll it with waitUntil and
// click only once it has given a button. With two matches the first one found wins.
QPushButton* dialogButton(QWidget* root, const QString& text) {
  for (auto* card : root->findChildren<ui::DialogCard*>())
    for (auto* b : card->findChildren<QPushButton*>())
      if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// Calls two of the shell's routes directly, as a drawer entry would, and looks for the pages they
// make in the root's widget tree. Reduced motion is set on the type, not on this demo root, so it
// outlasts the root and the last line turns it off again for the tests that follow.
TEST(PeopleOverTheDemo, TheDrawerRoutesOpenTheOwnPageAndTheFollowLists) {
  ui::Motion::setReduced(true);
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  const ShellRoutes& routes = shell->routes();
  // A route is a callable that can be unset, so both are tested before either is called.
  ASSERT_TRUE(routes.openOwnProfile);
  ASSERT_TRUE(routes.openFollowing);
  routes.openOwnProfile(/*postsOnly=*/true);
  UserProfileScreen* page = nullptr;
  // The page is looked up anew on each poll, and the null check stands before loading(), which is
  // therefore never called on a page that does not exist yet.
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<UserProfileScreen*>()) && !page->loading(); }));
  EXPECT_EQ(page->findChild<QLabel*>("look-app-bar-title")->text(), isolatedName("新朋友") + "的动态圈");
  // One's own page has nobody to report or block.
  EXPECT_EQ(page->findChild<QToolButton*>("user-profile-block"), nullptr);
  ui::Navigator::of(page)->popRoute(page);
  routes.openFollowing(/*followers=*/true);
  FollowingScreen* list = nullptr;
  // Only the page's existence is awaited, because the check below is about its mode and not about
  // its rows.
  ASSERT_TRUE(waitUntil([&] { return (list = demo.root->findChild<FollowingScreen*>()) != nullptr; }));
  EXPECT_TRUE(list->followers());
  ui::Motion::setReduced(false);
}

// Follows one block from the press to the session: the page's button raises a dialog, confirming
// it closes the page, and the blocked id is then read from the session.
TEST(PeopleOverTheDemo, AFriendsPageOffersAMessageAndBlockingClosesIt) {
  ui::Motion::setReduced(true);
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  const SocialLinks links = socialLinks(demo.adapter);
  ASSERT_TRUE(links.openUserProfile);
  // The task is held and not awaited, so the test can go on to find the page and press its buttons
  // while the page is open.
  auto opening = links.openUserProfile(shell, {{"id", "lin"}, {"name", "林小满"}}, false);
  UserProfileScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<UserProfileScreen*>()) && !page->loading(); }));
  // The message after << is evaluated only when the assertion fails, which is when there is an
  // error, so reading through the optional is valid there.
  ASSERT_FALSE(page->error().has_value()) << page->error()->toStdString();
  EXPECT_EQ(page->relation(), "accepted");
  EXPECT_NE(page->findChild<QPushButton*>("user-profile-message"), nullptr);
  page->findChild<QToolButton*>("user-profile-block")->click();
  ASSERT_TRUE(waitUntil([&] { return dialogButton(demo.root, "确认") != nullptr; }));
  dialogButton(demo.root, "确认")->click();
  // Finding no profile page any more shows that it was destroyed, not just hidden. From here the
  // page pointer dangles, so the last check asks the session alone.
  ASSERT_TRUE(waitUntil([&] { return demo.root->findChild<UserProfileScreen*>() == nullptr; }));
  EXPECT_TRUE(demo.session->blockedUserIds().contains("lin"));
  ui::Motion::setReduced(false);
}

TEST(PeopleOverTheDemo, TheTitleBarSearchFindsADemoPost) {
  ui::Motion::setReduced(true);
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  shell->selectDestination(0);
  ASSERT_TRUE(waitUntil([&] { return !demo.session->worldPosts().isEmpty(); }));
  QToolButton* button = nullptr;
  ASSERT_TRUE(
      waitUntil([&] { return (button = demo.root->findChild<QToolButton*>("world-search-button")) != nullptr; }));
  EXPECT_FALSE(button->accessibleName().isEmpty());
  button->click();
  WorldSearchScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<WorldSearchScreen*>()) != nullptr; }));
  page->field()->setText("日落");
  // A real key event goes through the field's own handling of Return, so this also covers the way
  // from the keyboard to the search.
  QTest::keyClick(page->field(), Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return page->state() == "results"; }));
  ui::Motion::setReduced(false);
}

TEST(PeopleOverTheDemo, APublisherLinkOpensItsPageWhichTheDemoAnswers) {
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  const SocialLinks links = socialLinks(demo.adapter);
  ASSERT_TRUE(links.openPublisherProfile);
  auto opening = links.openPublisherProfile(shell, "nobody", {{"name", "读书会"}});
  PublisherProfileScreen* page = nullptr;
  // Loading ends for a failed answer too, so failed() is read only after the request is settled.
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<PublisherProfileScreen*>()) && !page->loading(); }));
  // The demo knows no such group: the page says so and keeps what it was given.
  EXPECT_TRUE(page->failed());
  EXPECT_EQ(page->publisher()->value("name").toString(), "读书会");
}

TEST(PeopleOverTheDemo, TheMeTabPagesUnblockAndSaveAStatus) {
  ui::Motion::setReduced(true);
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  const ShellRoutes& routes = shell->routes();
  ASSERT_TRUE(routes.openBookmarks && routes.openBlacklist && routes.openPersonalStatus);
  // The block is awaited before the page opens, so the list the page loads already holds this one
  // person.
  await(demo.session->setBlocked("mia", true));
  routes.openBlacklist();
  BlacklistScreen* blacklist = nullptr;
  ASSERT_TRUE(
      waitUntil([&] { return (blacklist = demo.root->findChild<BlacklistScreen*>()) && !blacklist->loading(); }));
  // Stops the test unless there is exactly one entry, since first() on an empty list is invalid.
  ASSERT_EQ(blacklist->users().size(), 1);
  // Unblocking asks for confirmation, so its task is held: awaiting it here would wait for a press
  // the test makes only further down.
  auto unblocking = blacklist->unblock(blacklist->users().first());
  ASSERT_TRUE(waitUntil([&] { return dialogButton(demo.root, "确认") != nullptr; }));
  dialogButton(demo.root, "确认")->click();
  // Waits for the action to finish as well as for the row to go, so the page is not popped in the
  // middle of unblocking.
  ASSERT_TRUE(waitUntil([&] { return blacklist->users().isEmpty() && !blacklist->unblocking(); }));
  EXPECT_FALSE(demo.session->blockedUserIds().contains("mia"));
  ui::Navigator::of(blacklist)->popRoute(blacklist);

  routes.openPersonalStatus();
  PersonalStatusScreen* status = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (status = demo.root->findChild<PersonalStatusScreen*>()) != nullptr; }));
  status->field()->setPlainText("出门散步");
  // Awaiting the save makes sure that the user read next carries the new text.
  await(status->save());
  EXPECT_EQ(demo.session->user()->value("statusText").toString(), "出门散步");
  ui::Motion::setReduced(false);
}

TEST(PeopleOverTheDemo, TheDesktopBackgroundPageLeadsToTheProfileBackgrounds) {
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<VekoShell*>();
  // Checks that the shell has this route, although the test reaches the page through the row on
  // the wallpaper page.
  ASSERT_TRUE(shell->routes().openProfileBackground);
  shell->routes().openDesktopWallpaper();
  QPushButton* row = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (row = demo.root->findChild<QPushButton*>("wallpaper-profile-background")); }));
  row->click();
  ProfileBackgroundScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<ProfileBackgroundScreen*>()) != nullptr; }));
  // The demo only explains picking, yet saves a default.
  page->restore(true);
  await(page->save(true));
  EXPECT_TRUE(demo.session->user()->value("profileCardBackgroundImageId").isNull());
}

TEST(PeopleOverTheDemo, TheContactPageOpensThePostsCircle) {
  ui::Motion::setReduced(true);
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  ASSERT_TRUE(waitUntil([&] { return !demo.session->chats().isEmpty(); }));
  QVariantMap chat;
  // There is no break, so the last direct chat wins; without one the map would stay empty.
  for (const QJsonObject& c : demo.session->chats())
    if (c.value("kind").toString() == "direct") chat = c.toVariantMap();
  auto* list = demo.root->findChild<MessageListScreen*>();
  ASSERT_NE(list, nullptr);
  DesktopChatScope::of(list)->open(chat);
  ChatScreen* pane = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (pane = demo.root->findChild<ChatScreen*>()) != nullptr; }));
  // Held like the other page openings: the details page has to stay open while its posts row is
  // found and tapped.
  auto opening = pane->details();
  OptionRow* posts = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (posts = demo.root->findChild<OptionRow*>("contact-posts")) != nullptr; }));
  posts->tap();
  UserProfileScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = demo.root->findChild<UserProfileScreen*>()) && !page->loading(); }));
  EXPECT_EQ(page->findChild<QLabel*>("look-app-bar-title")->text(), isolatedName("林小满") + "的动态圈");
  // The title is of the same form as on the own page opened with postsOnly, and the missing card
  // confirms that the contact's row leads to the posts alone.
  EXPECT_EQ(page->findChild<QWidget*>("user-profile-card"), nullptr);
  ui::Motion::setReduced(false);
}

}  // namespace
}  // namespace veko::test
