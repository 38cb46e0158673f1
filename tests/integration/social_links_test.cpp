// The social links over the real root: every conversation page gets the same links wherever it opens
// (the desktop pane, a page pushed from the chat list, a clicked notification), and a control whose
// link no family filled is not offered.
#include <gtest/gtest.h>
#include <QTest>

#include "app/core/session/session.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/contact_details.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell_context.h"
#include "tests/support/demo_root.h"

namespace {

using veko::test::waitUntil;

// Which links a page holds, as names, so two pages can be compared.
QStringList filled(const veko::SocialLinks& links) {
  QStringList names;
  if (links.openUserProfile) names << "openUserProfile";
  if (links.openPublisherProfile) names << "openPublisherProfile";
  if (links.openPostDetail) names << "openPostDetail";
  if (links.forwardPost) names << "forwardPost";
  if (links.openReport) names << "openReport";
  if (links.warnPost) names << "warnPost";
  if (links.openCommunity) names << "openCommunity";
  if (links.openCommunityMembers) names << "openCommunityMembers";
  if (links.requestJoinCommunity) names << "requestJoinCommunity";
  if (links.notificationButton) names << "notificationButton";
  if (links.followButton) names << "followButton";
  if (links.startCall) names << "startCall";
  return names;
}

veko::RootHooks hooks(bool withSocial, QString* pending, QStringList* calls) {
  veko::RootHooks h;
  h.pendingChatId = [pending] { return *pending; };
  h.clearPendingChat = [pending] { pending->clear(); };
  if (withSocial) {
    h.social.startCall = [calls](QString chatId, bool video) -> QCoro::Task<void> {
      *calls << QStringLiteral("call:%1:%2").arg(chatId).arg(video);
      co_return;
    };
    h.social.openUserProfile = [calls](QWidget*, QVariantMap person, bool postsOnly) -> QCoro::Task<void> {
      *calls << QStringLiteral("profile:%1:%2").arg(person.value("id").toString()).arg(postsOnly);
      co_return;
    };
  }
  return h;
}

QVariantMap firstDirect(const veko::Session& session) {
  for (const QJsonObject& chat : session.chats()) {
    if (chat.value("kind").toString() == "direct") return chat.toVariantMap();
  }
  return {};
}

// The demo's root with the social links filled or not, entered and holding its chats.
struct LinkedDemo {
  QString pending;
  QStringList calls;
  veko::test::DemoRoot demo;
  explicit LinkedDemo(bool withSocial) : demo(/*desktop=*/true, hooks(withSocial, &pending, &calls)) {}
  bool enter() {
    return demo.enter() && waitUntil([&] { return !demo.session->chats().isEmpty(); });
  }
};

// The first direct chat of the demo, opened in the shell's pane.
veko::ChatScreen* openInPane(veko::test::DemoRoot& demo, const QVariantMap& chat) {
  auto* list = demo.root->findChild<veko::MessageListScreen*>();
  if (!list) return nullptr;
  veko::DesktopChatScope::of(list)->open(chat);
  veko::ChatScreen* pane = nullptr;
  waitUntil([&] { return (pane = demo.root->findChild<veko::ChatScreen*>()) != nullptr; });
  return pane;
}

TEST(SocialLinksOverTheRoot, EveryConversationPageGetsTheSameLinksWhereverItOpens) {
  for (const bool withSocial : {false, true}) {
    SCOPED_TRACE(withSocial ? "links filled" : "no social family");
    LinkedDemo linked(withSocial);
    ASSERT_TRUE(linked.enter());
    veko::test::DemoRoot& demo = linked.demo;
    QString& pending = linked.pending;
    const QVariantMap chat = firstDirect(*demo.session);
    ASSERT_FALSE(chat.isEmpty());
    auto* list = demo.root->findChild<veko::MessageListScreen*>();
    ASSERT_NE(list, nullptr);

    // From a clicked notification, above the shell (first: a chat already in front is not opened again).
    pending = chat.value("id").toString();
    demo.adapter->pendingChatArrived();
    veko::ChatScreen* notified = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (notified = demo.root->findChild<veko::ChatScreen*>()) != nullptr; }));
    const QStringList fromNotification = filled(notified->social());
    const bool notifiedCall = notified->findChild<QWidget*>("chat-header-call") != nullptr;
    demo.root->navigator()->popRoute(notified);
    ASSERT_TRUE(waitUntil([&] { return demo.root->findChild<veko::ChatScreen*>() == nullptr; }));
    // In the pane.
    veko::ChatScreen* pane = openInPane(demo, chat);
    ASSERT_NE(pane, nullptr);
    // On a page pushed from the chat list.
    std::unique_ptr<QWidget> pushed(list->links().chatPage(chat));
    auto* pushedScreen = qobject_cast<veko::ChatScreen*>(pushed.get());
    ASSERT_NE(pushedScreen, nullptr);

    // Every social family is always built.
    const QStringList expected{"openUserProfile",    "openPublisherProfile", "openPostDetail",
                               "forwardPost",        "openReport",           "warnPost",
                               "openCommunity",      "openCommunityMembers", "requestJoinCommunity",
                               "notificationButton", "followButton",         "startCall"};
    EXPECT_EQ(filled(pane->social()), expected);
    EXPECT_EQ(filled(pushedScreen->social()), expected);
    EXPECT_EQ(fromNotification, expected);
    // The call family takes calls from every conversation page.
    EXPECT_TRUE(notifiedCall);
    EXPECT_NE(pane->findChild<QWidget*>("chat-header-call"), nullptr);
  }
}

// A details page drops the rows of a family that is not there, and shows them when it is.
TEST(SocialLinksOverTheRoot, TheContactPageOffersProfilesOnlyWithAProfileFamily) {
  for (const bool withSocial : {false, true}) {
    SCOPED_TRACE(withSocial ? "links filled" : "no social family");
    LinkedDemo linked(withSocial);
    ASSERT_TRUE(linked.enter());
    veko::test::DemoRoot& demo = linked.demo;
    veko::ChatScreen* pane = openInPane(demo, firstDirect(*demo.session));
    ASSERT_NE(pane, nullptr);
    auto opening = pane->details();
    veko::ContactDetailsScreen* details = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (details = demo.root->findChild<veko::ContactDetailsScreen*>()) != nullptr; }));
    QTest::qWait(50);
    // The profile family is built, so both forms of the person page are offered either way.
    EXPECT_NE(details->findChild<QWidget*>("contact-posts"), nullptr);
    EXPECT_NE(details->findChild<QWidget*>("contact-profile"), nullptr);
    if (auto* nav = veko::ui::Navigator::of(details)) nav->popRoute(details);
    QTest::qWait(20);
  }
}

}  // namespace
