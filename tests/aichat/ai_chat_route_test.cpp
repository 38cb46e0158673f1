// The shell's ways into an AI private chat, as the session's root fills them: the desktop pane shows
// the AI chat page for a row of kind "ai", and the chat list on a page of its own pushes it.
#include <gtest/gtest.h>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/services/appearance.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/ai/ai_chat.h"
#include "app/ui/ai/ai_private_chat.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell_context.h"
#include "app/veko_app.h"
#include "tests/support/demo_root.h"
#include "tests/support/session_probe.h"

namespace {

using veko::test::waitUntil;

// The demo root with one AI conversation pinned among the private chats.
struct DemoRoot : veko::test::DemoRoot {
  using veko::test::DemoRoot::DemoRoot;
  bool enter() {
    if (!veko::test::DemoRoot::enter()) return false;
    veko::SessionProbe::setAiConversations(
        *session,
        {QJsonObject{
            {"id", "k1"}, {"title", "旅行计划"}, {"inPrivateChats", true}, {"updatedAt", "2099-01-01T00:00:00Z"}}});
    emit session->changed();
    return true;
  }
};

// The demo's AI conversation as the chat list shows it.
QVariantMap aiRow(const DemoRoot& demo) {
  for (const QJsonObject& chat : demo.session->messageChats()) {
    if (chat.value("kind").toString() == "ai") return chat.toVariantMap();
  }
  return {};
}

TEST(AiChatRoute, TheDesktopPaneShowsTheAiChatForAnAiRow) {
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<veko::VekoShell*>();
  const QVariantMap row = aiRow(demo);
  ASSERT_FALSE(row.isEmpty());
  auto* scope = veko::DesktopChatScope::of(shell->findChild<veko::MessageListScreen*>());
  ASSERT_NE(scope, nullptr);
  scope->open(row);
  ASSERT_TRUE(waitUntil([&] {
    auto* page = demo.root->findChild<veko::AiPrivateChatScreen*>();
    return page && page->isVisible();
  }));
  EXPECT_EQ(demo.root->findChild<veko::AiPrivateChatScreen*>()->conversationId(), QStringLiteral("k1"));
}

// The user's font size reaches the conversation view through the shell.
TEST(AiChatRoute, TheViewReadsTheShellsTextScale) {
  DemoRoot demo(/*desktop=*/true);
  ASSERT_TRUE(demo.enter());
  auto* shell = demo.root->findChild<veko::VekoShell*>();
  const QVariantMap row = aiRow(demo);
  ASSERT_FALSE(row.isEmpty());
  veko::DesktopChatScope::of(shell->findChild<veko::MessageListScreen*>())->open(row);
  veko::AiScreen* view = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    auto* page = demo.root->findChild<veko::AiPrivateChatScreen*>();
    return page && (view = page->view()) != nullptr;
  }));
  EXPECT_DOUBLE_EQ(view->textScale(), 1.0);
  auto setting = demo.adapter->appearance()->setFontSize(1.3);
  ASSERT_TRUE(waitUntil([&] { return setting.isReady(); }));
  EXPECT_DOUBLE_EQ(view->textScale(), 1.3);
}

TEST(AiChatRoute, TheChatListPushesTheAiChatPage) {
  DemoRoot demo(/*desktop=*/false);
  ASSERT_TRUE(demo.enter());
  veko::MessageListScreen* list = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    list = demo.root->findChild<veko::MessageListScreen*>();
    return list && list->list(0)->rowWidget("ai:k1") != nullptr;
  }));
  QWidget* row = list->list(0)->rowWidget("ai:k1");
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  ASSERT_TRUE(waitUntil([&] {
    auto* page = demo.root->findChild<veko::AiPrivateChatScreen*>();
    return page && page->isVisible();
  }));
}

}  // namespace
