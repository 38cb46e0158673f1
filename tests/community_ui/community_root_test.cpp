// The community page as the real program reaches it: the conversation pane's own link, over the demo.
#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/details_parts.h"
#include "app/ui/chats/group_details.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/community/community_members_screen.h"
#include "app/ui/community/community_screen.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/page_parts.h"
#include "app/ui/shell_context.h"
#include "tests/support/demo_root.h"

namespace {

using veko::test::waitUntil;

// The demo entered on the desktop root with its group open in the conversation pane, as a user reaches
// the community pages.
class CommunityOverTheRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo.enter());
    ASSERT_TRUE(waitUntil([&] { return !demo.session->chats().isEmpty(); }));
    for (const QJsonObject& chat : demo.session->chats()) {
      if (chat.value("kind").toString() == "group") group = chat.toVariantMap();
    }
    ASSERT_FALSE(group.isEmpty());
    auto* list = demo.root->findChild<veko::MessageListScreen*>();
    ASSERT_NE(list, nullptr);
    veko::DesktopChatScope::of(list)->open(group);
    ASSERT_TRUE(waitUntil([&] { return (pane = demo.root->findChild<veko::ChatScreen*>()) != nullptr; }));
  }

  veko::test::DemoRoot demo{/*desktop=*/true};
  QVariantMap group;
  veko::ChatScreen* pane = nullptr;
};

// The demo works offline and keeps no community: the page shows the demo's own refusal, not a made-up
// failure of its own, and still names the group.
TEST_F(CommunityOverTheRoot, TheGroupPageLinkOpensTheCommunityPageWithTheDemosRefusal) {
  ASSERT_TRUE(bool(pane->social().openCommunity));

  pane->social().openCommunity(pane, group);
  veko::CommunityScreen* screen = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (screen = demo.root->findChild<veko::CommunityScreen*>()) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->error(), QStringLiteral("此操作需要连接服务"));
  EXPECT_TRUE(screen->summaryLine()->text().startsWith(veko::isolatedName(group.value("name").toString())));
  EXPECT_EQ(demo.root->navigator()->top(), screen);
}

// The friends screen's "申请入群" through the real root's links: the code dialog, then, the demo being
// offline, its own refusal as a toast.
TEST_F(CommunityOverTheRoot, AskingToJoinAGroupShowsTheCodeDialogAndTheAnswer) {
  ASSERT_TRUE(bool(pane->social().requestJoinCommunity));

  pane->social().requestJoinCommunity(pane);
  veko::ui::DialogCard* card = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] { return (card = qobject_cast<veko::ui::DialogCard*>(demo.root->navigator()->top())) != nullptr; }));
  EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("申请加入群组"));
  auto* field = card->findChild<QLineEdit*>("join-code");
  ASSERT_NE(field, nullptr);
  field->setText(QStringLiteral(" code "));
  card->findChildren<QPushButton*>().at(1)->click();
  auto* host = veko::ui::SnackBarHost::of(pane);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !host->currentText().isEmpty(); }));
  EXPECT_EQ(host->currentText(), QStringLiteral("此操作需要连接服务"));
}

// The members page from both of its doors in the real program: the group page's link (the one the
// conversation's pages carry), which reads the departments first and so meets the demo's refusal as a
// toast, and the community menu's first entry, whose page shows the refusal under its search field.
TEST_F(CommunityOverTheRoot, TheMembersPageOpensFromTheGroupLinkAndTheCommunityMenu) {
  ASSERT_TRUE(bool(pane->social().openCommunityMembers));

  // The group page with the links the conversation carries offers "查看全部成员"; it reads the
  // departments first, which the demo refuses.
  veko::DetailsLinks links;
  links.social = pane->social();
  auto* page = new veko::GroupScreen(demo.session.get(), group, links);
  auto pushing = demo.root->navigator()->push(page);
  veko::OptionRow* all = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (all = page->findChild<veko::OptionRow*>("group-all-members")) != nullptr; }));
  EXPECT_EQ(all->titleLabel()->text(), QStringLiteral("查看全部成员"));
  all->tap();
  auto* host = veko::ui::SnackBarHost::of(pane);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !host->currentText().isEmpty(); }));
  EXPECT_EQ(host->currentText(), QStringLiteral("此操作需要连接服务"));
  EXPECT_EQ(demo.root->findChild<veko::CommunityMembersScreen*>(), nullptr);
  host->dismissCurrent();
  demo.root->navigator()->popRoute(page);
  ASSERT_TRUE(waitUntil([&] { return pushing.isReady(); }));

  pane->social().openCommunity(pane, group);
  veko::CommunityScreen* screen = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (screen = demo.root->findChild<veko::CommunityScreen*>()) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  const auto entries = screen->menuEntries();
  ASSERT_FALSE(entries.isEmpty());
  EXPECT_EQ(entries.first().value, QStringLiteral("members"));
  EXPECT_EQ(entries.first().label, QStringLiteral("成员与群名片"));
  EXPECT_TRUE(entries.first().enabled);
  auto opening = screen->openMenuEntry(QStringLiteral("members"));
  veko::CommunityMembersScreen* members = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    return (members = qobject_cast<veko::CommunityMembersScreen*>(demo.root->navigator()->top())) != nullptr;
  }));
  ASSERT_TRUE(waitUntil([&] { return !members->loading(); }));
  EXPECT_EQ(members->error(), QStringLiteral("此操作需要连接服务"));
  EXPECT_TRUE(members->rows().isEmpty());
  demo.root->navigator()->popRoute(members);
  ASSERT_TRUE(waitUntil([&] { return opening.isReady(); }));
}

}  // namespace
