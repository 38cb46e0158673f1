/*
 * Builds chat pages and gives the shell its chat list, conversation pane and chat routes.
 * wireChats fills the ChatLinks object held by wiring.chats, and the list, friends and group
 * lambdas dereference that same object only when they run, so entries added by later wiring reach
 * them. Conversation pages instead use the facts and social links as they stood at wiring time.
 * notificationChatPage serves callers outside the shell and makes a page with facts of its own.
 */
#include <QTextDocument>

#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/chats/chat_recovery.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/encryption_devices.h"
#include "app/ui/chats/friends_screen.h"
#include "app/ui/chats/login_devices.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/chats/new_group.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_facts.h"

namespace veko {

ChatScreen::Options chatScreenOptions(const SocialLinks& social) {
  ChatScreen::Options options;
  options.social = social;
  return options;
}

QWidget* notificationChatPage(SessionRootAdapter* root, const QJsonObject& chat) {
  // The page stands above the shell, so it brings its own facts: without them its avatars and
  // pictures would never load.
  Session* session = root->session();
  ShellFacts* facts = sessionFacts(session);
  auto* page = new ChatScreen(session, chat.toVariantMap(), facts, chatScreenOptions(socialLinks(root)));
  // The page needs the facts in its constructor, so they can only be parented to it afterwards.
  // From here on they are destroyed with the page.
  facts->setParent(page);
  return page;
}

// The screen factories and the shared links are overwritten, while a route is filled only if it is
// still empty, so one set beforehand wins. Code that wraps screens.conversation, as wireAi does,
// has to run after this.
void wireChats(ShellWiring& wiring, ShellScreens& screens, ShellRoutes& routes) {
  Session* session = wiring.session;
  ShellFacts* facts = wiring.facts;
  const SocialLinks social = wiring.social;
  // Copying the shared pointer keeps the ChatLinks alive for as long as a lambda below holds it,
  // even after the wiring itself is gone.
  std::shared_ptr<ChatLinks> shared = wiring.chats;
  shared->facts = facts;
  shared->social = social;
  shared->chatPage = [session, facts, social](const QVariantMap& chat) -> QWidget* {
    return new ChatScreen(session, chat, facts, chatScreenOptions(social));
  };
  screens.conversation = [session, facts, social](const QVariantMap& chat, QTextDocument* draft,
                                                  std::function<void()> close, PaneActivity* activity) -> QWidget* {
    ChatScreen::Options options = chatScreenOptions(social);
    options.input = draft;
    options.onClose = std::move(close);
    // A pane without a PaneActivity starts inactive. With one, this sets the first state and the
    // connection below carries the changes; the screen is the connection's context, so it ends
    // when the screen is destroyed.
    options.active = activity && activity->active();
    auto* screen = new ChatScreen(session, chat, facts, std::move(options));
    if (activity) QObject::connect(activity, &PaneActivity::changed, screen, &ChatScreen::setActive);
    return screen;
  };
  // The chat list takes the links as they stand when it is built, after every family added its own.
  screens.chats = [session, shared](const ShellScreenContext& context) -> QWidget* {
    return new MessageListScreen(session, *shared, &context);
  };
  if (!routes.openFriends)
    routes.openFriends = [session, shell = wiring.shell, shared] {
      // A missing shell and a missing navigator both end in no action. The screen is created only
      // once a navigator is found, so no page is left without an owner; the device and recovery
      // routes below follow the same pattern.
      if (auto* nav = *shell ? ui::Navigator::of(*shell) : nullptr) {
        spawn(nav->push(new FriendsScreen(session, *shared)));
      }
    };
  if (!routes.createGroup)
    routes.createGroup = [session, shell = wiring.shell, shared] {
      if (QWidget* widget = *shell) {
        spawn(createGroup(widget, session, *shared));
      }
    };
  if (!routes.openEncryptionDevices)
    routes.openEncryptionDevices = [session, shell = wiring.shell] {
      if (auto* nav = *shell ? ui::Navigator::of(*shell) : nullptr) {
        spawn(nav->push(new EncryptionDevicesScreen(session)));
      }
    };
  if (!routes.openChatRecovery)
    routes.openChatRecovery = [session, shell = wiring.shell] {
      if (auto* nav = *shell ? ui::Navigator::of(*shell) : nullptr) {
        spawn(nav->push(new ChatRecoveryScreen(session)));
      }
    };
  if (!routes.openLoginDevices)
    routes.openLoginDevices = [session, shell = wiring.shell] {
      if (auto* nav = *shell ? ui::Navigator::of(*shell) : nullptr) {
        spawn(nav->push(new LoginDevicesScreen(session)));
      }
    };
}

}  // namespace veko
