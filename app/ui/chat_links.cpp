/*
 * Opens conversations in the shell's pane or as a pushed page, and looks up the chat and person
 * maps this needs. startDirect() joins the steps: it posts the chat, refreshes the session, finds
 * the chat by the replied id and passes it to openChat(). The refresh must precede the lookup,
 * because chatWithId() reads just the session's list.
 */
#include "app/ui/chat_links.h"

#include <QJsonArray>
#include <QPointer>
#include <QUrl>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell_context.h"

namespace veko {

namespace {
// Shown when the server created the chat but the refreshed list does not hold it yet.
const QString kChatMissingText = QStringLiteral("会话已创建，但暂时无法打开，请刷新后重试");
}  // namespace

void openChat(QWidget* context, Session* session, const QVariantMap& chat, const ChatLinks& links) {
  Q_UNUSED(session);
  if (auto* scope = DesktopChatScope::of(context)) {
    scope->open(chat);
    return;
  }
  auto* nav = ui::Navigator::of(context);
  if (!nav) return;
  QWidget* page = nullptr;
  if (chat.value(QStringLiteral("kind")).toString() == QLatin1String("ai")) {
    // An AI chat without an aiChatPage builder opens nothing; it does not fall back to chatPage.
    if (links.aiChatPage) page = links.aiChatPage(chat.value(QStringLiteral("conversationId")).toString());
  } else if (links.chatPage) {
    page = links.chatPage(chat);
  }
  if (!page) return;
  spawn(nav->push(page));
}

QVariantMap privateChatPerson(const QVariantMap& chat, const QString& userId) {
  const QVariant members = chat.value(QStringLiteral("members"));
  if (members.typeId() == QMetaType::QVariantList) {
    for (const QVariant& entry : members.toList()) {
      if (entry.typeId() != QMetaType::QVariantMap) continue;
      const QVariantMap member = entry.toMap();
      const QVariant id = member.value(QStringLiteral("id"));
      // No signed-in id never equals a member's id, even a missing one.
      if (userId.isNull() || !id.isValid() || id.toString() != userId) return member;
    }
  }
  return chat;
}

QVariantMap privateChatPerson(const QVariantMap& chat, const Session* session) {
  // A missing session or user becomes a null id, with which the first member that is a map is
  // returned.
  return privateChatPerson(chat, session ? session->userId().value_or(QString()) : QString());
}

QVariantMap chatWithId(const Session* session, const QString& id) {
  if (!session || id.isEmpty()) return {};
  for (const QJsonObject& chat : session->chats()) {
    if (chat.value(QLatin1String("id")).toString() == id) return chat.toVariantMap();
  }
  return {};
}

QCoro::Task<void> startDirect(QWidget* context, Session* session, QVariantMap person, ChatLinks links) {
  QPointer<QWidget> alive(context);
  auto body = [alive, session, person, links]() -> QCoro::Task<void> {
    const QJsonObject request{
        {QStringLiteral("kind"), QStringLiteral("direct")},
        {QStringLiteral("memberIds"), QJsonArray{QJsonValue::fromVariant(person.value(QStringLiteral("id")))}}};
    auto creating = session->api(QStringLiteral("/chats"), QStringLiteral("POST"), request);
    const QJsonObject reply = co_await creating;
    auto refreshing = session->refresh();
    co_await refreshing;
    // The screen may have been closed during either await; the chat then exists on the server but
    // nothing is opened.
    if (!alive) co_return;
    const QVariantMap chat = chatWithId(session, reply.value(QLatin1String("id")).toString());
    if (chat.isEmpty()) throw ApiException(kChatMissingText);
    openChat(alive, session, chat, links);
  };
  // A lambda coroutine reads its captures from the closure, so `body` stays in this frame until
  // the await ends.
  auto running = guarded(context, body);
  co_await running;
}

QString formComponent(const QString& text) {
  // Spaces are left alone here so the next step can turn them into "+"; a typed plus is already
  // "%2B" by then. "a b+c" becomes "a+b%2Bc".
  QByteArray encoded = QUrl::toPercentEncoding(text, " ");
  encoded.replace(' ', '+');
  return QString::fromLatin1(encoded);
}

}  // namespace veko
