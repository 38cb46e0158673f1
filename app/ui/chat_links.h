#pragma once
// Opening a conversation from any screen, and the pieces of other families that the chat screens
// show. The shell fills a ChatLinks once and hands it to the screens it builds; a screen hands it on
// to the pages it pushes.
//
//   openChat(row, session, chat, links);     // the shell's pane when inside it, else a pushed page
//   QVariantMap peer = privateChatPerson(chat, session);
//   auto starting = startDirect(profilePage, session, person, links);   // failures become toasts
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <functional>

#include "app/ui/social_links.h"

namespace veko {

class Session;
class ShellFacts;

struct ChatLinks {
  // The account's facts (photos, presence); null shows initials and no online dots.
  ShellFacts* facts = nullptr;
  // The conversation page pushed outside the shell (direct chats and groups).
  std::function<QWidget*(const QVariantMap& chat)> chatPage;
  // The AI private chat page of one AI conversation, pushed outside the shell.
  std::function<QWidget*(const QString& conversationId)> aiChatPage;
  // The avatar of an AI provider row ("providerId", "vendor") of the given radius; initials without it.
  std::function<QWidget*(const QVariantMap& row, int radius)> aiAvatar;
  // Profiles, follow buttons, the notification bell and joining a group; empty links hide their controls.
  SocialLinks social;
};

// Shows `chat` in the shell's conversation pane when `context` lies inside the shell, else pushes its
// page (the AI chat page for "kind" "ai"). Returns at once.
void openChat(QWidget* context, Session* session, const QVariantMap& chat, const ChatLinks& links);

// The first member of a direct chat that is not the signed-in user; the chat itself when none is.
QVariantMap privateChatPerson(const QVariantMap& chat, const QString& userId);
QVariantMap privateChatPerson(const QVariantMap& chat, const Session* session);

// The first chat of the session's list with this id, or an empty map.
QVariantMap chatWithId(const Session* session, const QString& id);

// Creates (or fetches) the direct chat with `person`, refreshes and opens it. Failures become toasts.
QCoro::Task<void> startDirect(QWidget* context, Session* session, QVariantMap person, ChatLinks links);

// A name or value written as a URI query component: UTF-8, a space as "+", every byte but ASCII
// letters, digits and "-._~" percent-encoded.
QString formComponent(const QString& text);

}  // namespace veko
