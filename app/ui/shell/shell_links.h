#pragma once
// The shell's wiring of the screen families, one file per family (shell_links_<family>.cpp), so each
// family's lane fills its own links without touching the others'. session_root.cpp only calls them in
// order: social links first (every family takes them), then each family's screens and routes.
//
//   ShellWiring wiring = shellWiring(adapter, facts);
//   wireChats(wiring, screens, routes);
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/chat_links.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/root_screens.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/social_links.h"

namespace veko {

class Session;
class SessionRootAdapter;
class ShellFacts;
class AppearancePreferences;

// What the families' wiring shares for one shell (or one page above it).
struct ShellWiring {
  QPointer<SessionRootAdapter> root;
  Session* session = nullptr;
  ShellFacts* facts = nullptr;
  // The shell once it exists; routes run after that and find its navigator through it.
  std::shared_ptr<QPointer<QWidget>> shell = std::make_shared<QPointer<QWidget>>();
  SocialLinks social;
  // Shared by the pages that take them, so a family wired later still reaches the chat list.
  std::shared_ptr<ChatLinks> chats = std::make_shared<ChatLinks>();
};

// The facts a page shows of the session (user, server, images, presence), kept following it.
ShellFacts* sessionFacts(Session* session);

// Pushes `page` over the shell's navigator; drops it when the shell is gone.
void pushOverShell(const ShellWiring& wiring, QWidget* page);

// ---- social families (feed, profiles, reports, communities, calls): shell_links_social.cpp ----
// The links every family takes: the root's hooks first, then each family's own; those whose family
// is not built stay empty.
SocialLinks socialLinks(SessionRootAdapter* root);

// ---- person and publisher pages, search and the account's social lists: shell_links_people.cpp ----
// The profile links of every family, and the shell's routes to the account's own pages.
void wirePeopleLinks(SessionRootAdapter* root, SocialLinks& links);
void wirePeople(ShellWiring& wiring, ShellRoutes& routes);
// ---- reports, moderation and the notification center: shell_links_reports.cpp ----
void wireReportLinks(SessionRootAdapter* root, SocialLinks& links);
// The bell in the world feed's title bar.
void wireReports(ShellWiring& wiring, ShellScreens& screens);
// ---- post detail and forwarding: shell_links_posts.cpp ----
void wirePostLinks(SessionRootAdapter* root, SocialLinks& links);

// ---- calls: shell_links_calls.cpp ----
// Starting a call from a conversation, and the call page above every route of the root.
void wireCallLinks(SessionRootAdapter* root, SocialLinks& links);
void wireCalls(SessionRootAdapter* root, RootScreens& screens);

// ---- world and friends feeds: shell_links_feed.cpp ----
void wireFeed(ShellWiring& wiring, ShellScreens& screens, ShellRoutes& routes);

// ---- chats: shell_links_chats.cpp ----
// The one set of options every conversation page gets, wherever it opens (the pane, a pushed page,
// a clicked notification); the caller adds what belongs to its place (input, close, activity).
ChatScreen::Options chatScreenOptions(const SocialLinks& social);
// The conversation page of a clicked notification, above the shell.
QWidget* notificationChatPage(SessionRootAdapter* root, const QJsonObject& chat);
// Chat links, the chat list, the conversation pane and the chat routes (friends, new group, devices).
void wireChats(ShellWiring& wiring, ShellScreens& screens, ShellRoutes& routes);

// ---- AI chat: shell_links_ai.cpp ----
// The AI pages in the chat links and the pane, and the AI provider list route.
void wireAi(ShellWiring& wiring, ShellScreens& screens, ShellRoutes& routes);

// ---- account: shell_links_account.cpp ----
// Sign-in again, the look settings pages unless the entry routed them elsewhere, the me tab and the
// settings page. Runs after the families whose pages the me tab lists.
void wireAccount(ShellWiring& wiring, AppearancePreferences* appearance, ShellScreens& screens, ShellRoutes& routes);

// ---- Agent tab: shell_links_agent.cpp ----
void wireAgent(ShellWiring& wiring, ShellScreens& screens, const ShellRoutes& routes);

}  // namespace veko
