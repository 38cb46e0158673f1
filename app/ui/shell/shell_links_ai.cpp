/*
 * Builds AI chat pages and the AI avatar and fits them into the shell's panes, chat links and
 * provider route. wireAi wraps the conversation factory it finds in screens, so it must run after
 * wireChats, which assigns that factory outright and would drop the wrapper. Pages opened through
 * the chat links and pages shown in the pane start from the same options, made by aiChatOptions.
 */
#include <QTextDocument>

#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_private_chat.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/ai_avatar.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_facts.h"

namespace veko {

namespace {
AiPrivateChatScreen::Options aiChatOptions(ShellFacts* facts, const SocialLinks& social) {
  AiPrivateChatScreen::Options options;
  options.view.facts = facts;
  options.view.social = social;
  return options;
}
}  // namespace

void wireAi(ShellWiring& wiring, ShellScreens& screens, ShellRoutes& routes) {
  Session* session = wiring.session;
  ShellFacts* facts = wiring.facts;
  const SocialLinks social = wiring.social;
  wiring.chats->aiChatPage = [session, facts, social](const QString& conversationId) -> QWidget* {
    return new AiPrivateChatScreen(session, conversationId, aiChatOptions(facts, social));
  };
  wiring.chats->aiAvatar = [session](const QVariantMap& row, int radius) -> QWidget* {
    return new AiAvatar(session, row.value(QStringLiteral("providerId")).toString(),
                        row.value(QStringLiteral("vendor")).toString(), radius);
  };
  // AI conversations share the pane with the others; the rest go to the pane the chats wired.
  auto others = screens.conversation;
  // The earlier factory was copied into others first, so this one can hand chats on without
  // calling itself. A row without a kind reads as an empty string and goes to others too; with no
  // earlier factory the result is null.
  screens.conversation = [session, facts, social, others](const QVariantMap& chat, QTextDocument* draft,
                                                          std::function<void()> close,
                                                          PaneActivity* activity) -> QWidget* {
    if (chat.value(QStringLiteral("kind")).toString() != QLatin1String("ai")) {
      return others ? others(chat, draft, std::move(close), activity) : nullptr;
    }
    AiPrivateChatScreen::Options options = aiChatOptions(facts, social);
    options.input = draft;
    options.onClose = std::move(close);
    // With no PaneActivity the page counts as active; with one it takes the current state here and
    // follows later changes through the connection below.
    options.active = !activity || activity->active();
    auto* page =
        new AiPrivateChatScreen(session, chat.value(QStringLiteral("conversationId")).toString(), std::move(options));
    if (activity) QObject::connect(activity, &PaneActivity::changed, page, &AiPrivateChatScreen::setActive);
    return page;
  };
  if (!routes.openAiProviders) {
    QPointer<Session> guarded(session);
    // The shell and the session are looked up when the route runs, so either may have gone by then
    // and the call does nothing.
    routes.openAiProviders = [shell = wiring.shell, guarded] {
      if (!guarded || !*shell) return;
      if (auto* nav = ui::Navigator::of(*shell)) {
        spawn(nav->push(new AiProviderScreen(guarded)));
      }
    };
  }
}

}  // namespace veko
