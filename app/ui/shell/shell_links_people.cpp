/*
 * Opens profile, following, bookmark, blacklist, status and search pages by two different ways.
 * wirePeopleLinks fills links that work from any widget with a navigator, so each profile page
 * they open gets facts of its own, parented to it. wirePeople fills the shell's routes, whose
 * pages share the shell's facts and chat links. In both, an entry that is already set is left
 * alone.
 */
#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/feed/people/following_screen.h"
#include "app/ui/feed/people/profile_background.h"
#include "app/ui/feed/people/publisher_profile.h"
#include "app/ui/feed/people/social_management.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/feed/people/world_search.h"
#include "app/ui/feed/post_composer.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/photo_pick.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_facts.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QPointer>

namespace veko {

namespace {

// The chat links of a page opened from any screen: its own facts (kept by the page) and the
// conversation page of the root, for the direct chat a person page starts.
ChatLinks pageChatLinks(SessionRootAdapter* root, ShellFacts* facts) {
  ChatLinks links;
  links.facts = facts;
  links.social = socialLinks(root);
  QPointer<SessionRootAdapter> owner(root);
  // The root is checked on each call, and null is returned once it has gone. The chat passes
  // through JSON because notificationChatPage takes a QJsonObject, which it turns back into a map.
  links.chatPage = [owner](const QVariantMap& chat) -> QWidget* {
    return owner ? notificationChatPage(owner, QJsonObject::fromVariantMap(chat)) : nullptr;
  };
  return links;
}

}  // namespace

void wirePeopleLinks(SessionRootAdapter* root, SocialLinks& links) {
  if (!root) return;
  QPointer<SessionRootAdapter> owner(root);
  if (!links.openUserProfile) {
    // A QCoro task starts running at once, so the captured owner is used only before the single
    // co_await. Using a capture after that point would need the closure to outlive the open page;
    // the arguments are taken by value and live in the coroutine's frame.
    links.openUserProfile = [owner](QWidget* from, QVariantMap person, bool postsOnly) -> QCoro::Task<void> {
      auto* nav = from ? ui::Navigator::of(from) : nullptr;
      if (!owner || !nav) co_return;
      Session* session = owner->session();
      ShellFacts* facts = sessionFacts(session);
      auto* page = new UserProfileScreen(session, facts, pageChatLinks(owner, facts), person, postsOnly);
      // Done before the push, so that the facts already belong to the page and go away with it
      // however it is closed.
      facts->setParent(page);
      co_await nav->push(page);
    };
  }
  if (!links.openPublisherProfile) {
    links.openPublisherProfile = [owner](QWidget* from, QString publisherId,
                                         QVariantMap publisher) -> QCoro::Task<void> {
      auto* nav = from ? ui::Navigator::of(from) : nullptr;
      if (!owner || !nav) co_return;
      Session* session = owner->session();
      ShellFacts* facts = sessionFacts(session);
      auto* page = new PublisherProfileScreen(session, facts, socialLinks(owner), publisherId, publisher);
      facts->setParent(page);
      co_await nav->push(page);
    };
  }
}

void wirePeople(ShellWiring& wiring, ShellRoutes& routes) {
  Session* session = wiring.session;
  // Without a session the routes stay as they came in, empty or set by the owner.
  if (!session) return;
  // Pages over the shell take the shell's facts and its chat links, so a chat opens in the pane.
  auto chats = wiring.chats;
  // Makes a fresh copy each time a page opens, so whatever later wiring has put into the shared
  // chat links is included. The copy can be changed without touching the shared object: social
  // comes from this wiring, and facts are filled in only when the shared links have none.
  auto links = [chats, social = wiring.social, facts = wiring.facts] {
    ChatLinks copy = *chats;
    copy.social = social;
    if (!copy.facts) copy.facts = facts;
    return copy;
  };
  if (!routes.openOwnProfile) {
    routes.openOwnProfile = [wiring, session, links](bool postsOnly) {
      // The user is read when the route runs, not at wiring time, so a press while no user is
      // known opens nothing.
      if (!session->user()) return;
      pushOverShell(wiring,
                    new UserProfileScreen(session, wiring.facts, links(), session->user()->toVariantMap(), postsOnly));
    };
  }
  if (!routes.openWorldSearch) {
    routes.openWorldSearch = [wiring, session] {
      if (QWidget* shell = *wiring.shell) spawn(openWorldSearch(shell, session, wiring.facts, wiring.social));
    };
  }
  if (!routes.openBookmarks) {
    routes.openBookmarks = [wiring, session, links] {
      pushOverShell(wiring, new BookmarksScreen(session, wiring.facts, links()));
    };
  }
  if (!routes.openBlacklist) {
    routes.openBlacklist = [wiring, session] { pushOverShell(wiring, new BlacklistScreen(session, wiring.facts)); };
  }
  if (!routes.openPersonalStatus) {
    routes.openPersonalStatus = [wiring, session, links] {
      // The status page reloads once the composer it opened is closed, published or not.
      std::function<QCoro::Task<void>(QWidget*)> compose = [wiring, session](QWidget*) -> QCoro::Task<void> {
        // The QPointer turns null if the page is already destroyed when pushOverShell returns.
        // Waiting for destroyed would then never end, as the signal has passed, so the wait is
        // skipped and only the zero-length sleep remains.
        QPointer<ComposeScreen> page = new ComposeScreen(session, wiring.facts, filePhotoPicker());
        pushOverShell(wiring, page);
        if (page) co_await qCoro(page.data(), &QObject::destroyed);
        // Out of the composer's destructor before the caller goes on.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      };
      pushOverShell(wiring, new PersonalStatusScreen(session, wiring.facts, links(), compose));
    };
  }
  // wireAccount copies this route while it builds the desktop wallpaper hooks, so unless the owner
  // set it, wirePeople must run first for that page to lead here.
  if (!routes.openProfileBackground) {
    routes.openProfileBackground = [wiring, session] {
      pushOverShell(wiring, new ProfileBackgroundScreen(session, wiring.facts));
    };
  }
  if (!routes.openFollowing) {
    routes.openFollowing = [wiring, session, links](bool followers) {
      pushOverShell(wiring, new FollowingScreen(session, wiring.facts, links(), followers));
    };
  }
}

}  // namespace veko
