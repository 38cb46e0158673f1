#pragma once
// The AI private chat under test: a signed-in session against the loopback server whose
// "/ai/messages?stream=1" answers chunk by chunk, the page pushed on a real navigator.

#include "app/ui/ai/ai_attachments.h"
#include "app/ui/ai/ai_chat.h"
#include "app/ui/ai/ai_chat_rows.h"
#include "app/ui/ai/ai_private_chat.h"
#include "app/ui/chat_bubble.h"
#include "app/ui/chat_composer.h"
#include "app/ui/chat_header.h"
#include "app/ui/kit/lazy_list.h"
#include "tests/ai/ai_screen_fixture.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>
#include <QScrollBar>
#include <QToolButton>

namespace veko::test {

inline QByteArray aiEvent(const QJsonObject& frame) {
  return "data: " + QJsonDocument(frame).toJson(QJsonDocument::Compact) + "\n\n";
}

inline QJsonObject aiMessage(const QString& id, const QString& role, const QString& body,
                             const QString& reasoning = {}) {
  QJsonObject m{{"id", id}, {"role", role}, {"body", body}};
  if (!reasoning.isEmpty()) m.insert("reasoning", reasoning);
  return m;
}

class AiChatTest : public AiScreenTest {
 protected:
  AiChatTest() {
    SessionProbe::aiServerConfigured(*session) = true;
    SessionProbe::aiServerModel(*session) = "veko-large";
    conversations = QJsonArray{QJsonObject{{"id", "k1"}, {"title", "旅行计划"}, {"inPrivateChats", true}},
                               QJsonObject{{"id", "k2"}, {"title", "读书"}, {"inPrivateChats", true}}};
    history = QJsonArray{aiMessage("a1", "user", "明天去哪里？"),
                         aiMessage("a2", "assistant", "可以去西湖走走。", "用户想出游")};
    routeHistory();
  }

  void routeHistory() {
    server.route("GET", "/ai/messages", TestResponse::json({{"messages", history}, {"conversations", conversations}}));
  }

  // The pinned conversation's page, shown and loaded.
  AiPrivateChatScreen* open(const QString& id = "k1", bool dark = false, const QString& language = "zh") {
    auto* page = show(new AiPrivateChatScreen(session.get(), id, {}), dark, language);
    waitUntil([&] { return !page->loading(); });
    settle();
    return page;
  }

  void type(AiScreen* view, const QString& text) { view->input()->setPlainText(text); }

  AiMessageRow* liveRow(AiScreen* view) const {
    return qobject_cast<AiMessageRow*>(view->list()->rowWidget(AiScreen::kLiveKey));
  }

  void deliver(const QJsonObject& frame) { server.sendChunk("/ai/messages", aiEvent(frame)); }
  // Lets the 32 ms repaint run.
  void repaint() {
    settle();
    clock.advance(std::chrono::milliseconds(32));
    settle();
  }
  QJsonObject done(const QString& conversationId, const QJsonArray& messages) {
    return {{"type", "done"},
            {"conversationId", conversationId},
            {"messages", messages},
            {"conversations", conversations},
            {"answer", "ok"}};
  }

  // A picture of the window at whatever size it has now.
  void grabAny(const QString& name) const {
    settle();
    const QImage picture = host->grab().toImage();
    const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
    if (!dir.isEmpty()) picture.save(QStringLiteral("%1/%2.png").arg(dir, name));
  }

  QJsonArray conversations;
  QJsonArray history;
};

}  // namespace veko::test
