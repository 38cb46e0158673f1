#pragma once
// The chat screens under test: a real session on the loopback server, shown in a window whose home
// route is the tab shell (or a bare page), with a message host for toasts.
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "app/core/services/translation.h"
#include "app/ui/chat_links.h"
#include "app/ui/chats/chat_tile.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell_facts.h"
#include "tests/support/screen_fixture.h"

namespace veko::test {

// Every label text (and its spoken name) below `root`.
inline QStringList texts(QWidget* root) {
  QStringList out;
  for (auto* label : root->findChildren<QLabel*>()) out << label->text() << label->accessibleName();
  return out;
}

class ChatScreensTest : public ScreenTest {
 protected:
  ChatScreensTest() {
    server.route("GET", "/ai/messages", [this](const TestRequest&) {
      return TestResponse::json({{"conversations", aiRows}});
    });
    server.route("GET", "/chats", [this](const TestRequest&) { return TestResponse::json({{"chats", chatRows}}); });
    server.route("GET", "/friends", [this](const TestRequest&) {
      return TestResponse::json({{"friends", friendRows}, {"incoming", incomingRows}, {"outgoing", outgoingRows}});
    });
  }
  void start() { signIn("me"); }
  // The shell refers to the routes below.
  ~ChatScreensTest() override { window.reset(); }

  // Loads the account's lists from the server as the session does.
  void reload() {
    auto refreshing = session->refresh();
    await(refreshing);
    settle();
  }

  // A window whose navigator holds `home` as its first route.
  void show(QWidget* home, QSize size = {1280, 860}, bool dark = false) {
    showWindow(home, size, dark);
    settle();
  }

  // The shell with the chat list of the session.
  VekoShell* showShell(QSize size = {1280, 860}, bool dark = false) {
    ShellScreens screens;
    ChatLinks chatLinks = links();
    screens.chats = [this, chatLinks](const ShellScreenContext& context) -> QWidget* {
      list = new MessageListScreen(session.get(), chatLinks, &context);
      return list;
    };
    shell = new VekoShell(&facts, routes, screens);
    show(shell, size, dark);
    return shell;
  }

  ChatLinks links() {
    ChatLinks l;
    l.facts = &facts;
    l.chatPage = [this](const QVariantMap& chat) -> QWidget* {
      pushedChats.append(chat);
      auto* page = new QWidget();
      page->setObjectName(QStringLiteral("pushed-chat-page"));
      return page;
    };
    l.aiChatPage = [this](const QString& id) -> QWidget* {
      pushedAi.append(id);
      auto* page = new QWidget();
      page->setObjectName(QStringLiteral("pushed-ai-page"));
      return page;
    };
    return l;
  }

  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    settle();
  }

  QJsonArray chatRows, aiRows;
  QJsonArray friendRows, incomingRows, outgoingRows;
  ShellRoutes routes;
  VekoShell* shell = nullptr;
  MessageListScreen* list = nullptr;
  QList<QVariantMap> pushedChats;
  QStringList pushedAi;
};

}  // namespace veko::test
