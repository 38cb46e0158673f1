#include "app/ui/shell/session_root.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/calls.h"
#include "app/core/presence.h"
#include "app/core/app_updates.h"
#include "app/core/push_service.h"
#include "app/core/screen_privacy.h"
#include "app/core/session.h"
#include "app/core/translation.h"
#include "app/ui/account/desktop_wallpaper_settings.h"
#include "app/ui/account/theme_settings.h"
#include "app/ui/account/account_restriction.h"
#include "app/ui/account/auth.h"
#include "app/ui/ai/ai_private_chat.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/ai_avatar.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/friends_screen.h"
#include "app/ui/chats/login_devices.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/chats/new_group.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell_facts.h"
#include "app/ui/shell/startup_screens.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/shell/update_invitation.h"

namespace veko {

SessionRootAdapter::SessionRootAdapter(std::shared_ptr<Session> session, const QString& settingsPath, RootHooks hooks,
                                       QObject* parent)
    : RootSession(parent),
      _session(std::move(session)),
      _hooks(std::move(hooks)),
      _settings(settingsPath, QSettings::IniFormat),
      _appearance(new AppearancePreferences(&_settings, this)) {
  connect(_session.get(), &Session::changed, this, &RootSession::changed);
  connect(&_session->push(), &PushService::pendingChatChanged, this, &RootSession::pendingChatChanged);
  // The root's update invitation runs on every change, of the update check too.
  connect(_session->appUpdates, &AppUpdates::changed, this, &RootSession::changed);
}

bool SessionRootAdapter::loading() const { return _session->loading; }
QString SessionRootAdapter::startupFailure() const { return _session->startupFailure.value_or(QString()); }
QString SessionRootAdapter::serverUrl() const { return _session->serverUrl; }
QString SessionRootAdapter::userId() const { return _session->userId().value_or(QString()); }
bool SessionRootAdapter::desktopLocked() const { return _session->desktopLocked; }
QString SessionRootAdapter::openChatId() const { return _session->openChatId.value_or(QString()); }

// The session judges the penalty on its own clock, the one its re-checks and tests run on.
bool SessionRootAdapter::accountRestricted() const { return _session->accountRestriction().has_value(); }

std::optional<QJsonObject> SessionRootAdapter::chatById(const QString& id) const {
  for (const QJsonObject& chat : _session->chats) {
    if (chat.value(QLatin1String("id")).toString() == id) return chat;
  }
  return std::nullopt;
}

void SessionRootAdapter::restore() {
  auto running = _restore();
  Q_UNUSED(running);
}

QCoro::Task<void> SessionRootAdapter::_restore() {
  QPointer<SessionRootAdapter> self(this);
  auto appearanceLoad = _appearance->load();
  co_await appearanceLoad;
  if (!self) co_return;
  auto sessionRestore = _session->restore();
  co_await sessionRestore;
}

namespace {
// The root starts these without waiting; what fails is on the controller's own fields already.
QCoro::Task<void> runQuietly(QCoro::Task<void> task) {
  try {
    co_await task;
  } catch (...) {
  }
}
}  // namespace

// A hook the entry (or a test) filled replaces the session's own service.
void SessionRootAdapter::loadScreenPrivacy() {
  if (_hooks.loadScreenPrivacy) return _hooks.loadScreenPrivacy();
  auto loading = runQuietly(_session->screenPrivacy->load());
  Q_UNUSED(loading);
}
void SessionRootAdapter::reapplyScreenPrivacy() {
  if (_hooks.reapplyScreenPrivacy) return _hooks.reapplyScreenPrivacy();
  auto applying = runQuietly(_session->screenPrivacy->reapply());
  Q_UNUSED(applying);
}
QString SessionRootAdapter::pendingChatId() const {
  return _hooks.pendingChatId ? _hooks.pendingChatId() : _session->push().pendingChat();
}
void SessionRootAdapter::clearPendingChat() {
  if (_hooks.clearPendingChat) return _hooks.clearPendingChat();
  _session->push().clearPendingChat();
}

void SessionRootAdapter::setAppActive(bool active) { _session->setForeground(active); }
void SessionRootAdapter::setForeground(bool foreground) { _session->setForeground(foreground); }
void SessionRootAdapter::setCallsForeground(bool foreground) {
  if (_session->calls) _session->calls->setForeground(foreground);
}

namespace {

// Which backend object the facts' image reads belong to. A weak reference, not an address: a new
// backend may be allocated where a released one lived.
struct BackendSeen {
  std::weak_ptr<Backend> backend;
  int serial = 0;
};

// Copies what the home screens show of the session into their facts; run on every session change.
void followSession(ShellFacts* facts, Session* session, BackendSeen& seen) {
  facts->setServerUrl(session->serverUrl);
  facts->setUser(session->user ? session->user->toVariantMap() : QVariantMap());
  facts->setDemo(session->demo);
  facts->setExpired(session->expired);
  facts->setWindowsLoggedIn(session->windowsLoggedIn());
  facts->setStatusNotice(session->statusNotice.value_or(QString()));
  facts->setCounts({.following = static_cast<int>(session->following.size()),
                    .followers = static_cast<int>(session->followers.size()),
                    .friends = static_cast<int>(session->friends.size()),
                    .chats = static_cast<int>(session->chats.size())});
  if (session->backend != seen.backend.lock()) {
    seen.backend = session->backend;
    ++seen.serial;
  }
  facts->setBackendIdentity(session->backend ? QString::number(seen.serial) : QString());
  facts->setPresenceEnabled(session->presenceEnabled());
  Presence& presence = session->presence();
  for (const QJsonObject& chat : session->chats) {
    for (const QJsonValue& member : chat.value(QLatin1String("members")).toArray()) {
      const QString id = member.toObject().value(QLatin1String("id")).toString();
      if (!id.isEmpty() && presence.available(id)) facts->setPresence(id, presence.online(id));
    }
  }
}

QCoro::Task<void> readImage(std::weak_ptr<Session> session, QString imageId, QPointer<ImageRead> read) {
  QByteArray bytes;
  bool failed = false;
  try {
    auto owner = session.lock();
    if (!owner || !read) co_return;
    auto loading = owner->image(imageId, read->chatId());
    owner.reset();
    bytes = co_await loading;
  } catch (...) {
    failed = true;
  }
  if (!read) co_return;
  if (failed) {
    read->fail();
  } else {
    read->finish(bytes);
  }
}

// The facts a page shows of the session (user, server, images, presence), kept following it.
ShellFacts* sessionFacts(Session* session) {
  auto* facts = new ShellFacts();
  std::weak_ptr<Session> weak = session->weak_from_this();
  facts->setImageReader([weak](const QString& imageId, ImageRead* read) {
    auto reading = readImage(weak, imageId, read);
    Q_UNUSED(reading);
  });
  auto seen = std::make_shared<BackendSeen>();
  followSession(facts, session, *seen);
  QObject::connect(session, &Session::changed, facts, [facts, session, seen] { followSession(facts, session, *seen); });
  return facts;
}

// What the chat screens reach of other families and of the root.
ChatLinks chatLinks(QPointer<SessionRootAdapter> guard, ShellFacts* facts,
                    std::function<QWidget*(RootSession*, const QJsonObject&)> chatPage) {
  ChatLinks links;
  links.facts = facts;
  links.chatPage = [guard, chatPage](const QVariantMap& chat) -> QWidget* {
    if (!guard || !chatPage) return nullptr;
    return chatPage(guard, QJsonObject::fromVariantMap(chat));
  };
  return links;
}

// The look settings pages open over the shell unless the owner routed them elsewhere.
void fillLookRoutes(ShellRoutes& routes, AppearancePreferences* appearance, ShellFacts* facts,
                    std::shared_ptr<QPointer<QWidget>> shell) {
  QPointer<AppearancePreferences> store(appearance);
  QPointer<ShellFacts> shellFacts(facts);
  auto push = [shell](QWidget* page) {
    ui::Navigator* nav = *shell ? ui::Navigator::of(*shell) : nullptr;
    if (!nav) {
      delete page;
      return;
    }
    auto pushing = nav->push(page);
    Q_UNUSED(pushing);
  };
  if (!routes.openThemeSettings) {
    routes.openThemeSettings = [push, store] {
      if (store) push(new ThemeSettingsScreen(store));
    };
  }
  if (!routes.openDesktopWallpaper) {
    routes.openDesktopWallpaper = [push, store, shellFacts] {
      if (store) push(new DesktopWallpaperSettings(store, shellFacts));
    };
  }
}

}  // namespace

RootScreens sessionScreens(SessionRootAdapter* adapter) {
  RootScreens screens = RootScreens::placeholders();
  QPointer<SessionRootAdapter> guard(adapter);
  screens.auth = [guard](RootSession*) -> QWidget* {
    if (!guard) return new QWidget();
    return new AuthScreen(guard->session());
  };
  screens.desktopLock = [guard](RootSession*) -> QWidget* {
    if (!guard) return new QWidget();
    return new DesktopLockScreen(guard->session());
  };
  screens.restriction = [guard](RootSession*) -> QWidget* {
    if (!guard) return new QWidget();
    return new AccountRestrictionScreen(guard->session());
  };
  // The update screen belongs to the account screens; until they provide it the invitation only closes.
  auto invitation = std::make_shared<UpdateInvitation>([guard] {
    UpdateFacts facts;
    if (!guard) return facts;
    Session* session = guard->session();
    facts.foreground = session->foreground;
    facts.demo = session->demo;
    facts.userId = session->userId().value_or(QString());
    facts.available = session->appUpdates->available();
    if (const auto manifest = session->appUpdates->manifest()) {
      facts.versionName = manifest->value(QLatin1String("versionName")).toString();
      facts.versionCode = QString::number(manifest->value(QLatin1String("versionCode")).toInteger());
      facts.sha256 = manifest->value(QLatin1String("sha256")).toString();
    }
    return facts;
  });
  screens.updateChanged = [invitation](RootSession*, ui::Navigator* navigator) { invitation->run(navigator); };
  // The conversation of a clicked notification, on a page of its own above the shell.
  screens.chat = [guard](RootSession*, const QJsonObject& chat) -> QWidget* {
    if (!guard) return new QWidget();
    // The page stands above the shell, so it brings its own facts: without them its avatars and
    // pictures would never load.
    ShellFacts* facts = sessionFacts(guard->session());
    auto* page = new ChatScreen(guard->session(), chat.toVariantMap(), facts, {});
    facts->setParent(page);
    return page;
  };
  // Conversations opened outside the shell go to the root's conversation page.
  auto chatPage = screens.chat;
  screens.shell = [guard, chatPage](RootSession*) -> QWidget* {
    auto* facts = guard ? sessionFacts(guard->session()) : new ShellFacts();
    // Routes run after the shell exists; they find its navigator through it.
    auto shellHolder = std::make_shared<QPointer<QWidget>>();
    ShellScreens shellScreens;
    // The entry's hooks come first (tests fill them); the chat family fills what they leave empty.
    ShellRoutes routes = guard ? guard->hooks().routes : ShellRoutes{};
    if (guard) {
      Session* session = guard->session();
      ChatLinks links = chatLinks(guard, facts, chatPage);
      auto profile = links.openUserProfile;
      links.chatPage = [session, facts, profile](const QVariantMap& chat) -> QWidget* {
        ChatScreen::Options options;
        options.openUserProfile = profile;
        return new ChatScreen(session, chat, facts, std::move(options));
      };
      links.aiChatPage = [session, facts](const QString& conversationId) -> QWidget* {
        AiPrivateChatScreen::Options options;
        options.view.facts = facts;
        return new AiPrivateChatScreen(session, conversationId, std::move(options));
      };
      links.aiAvatar = [session](const QVariantMap& row, int radius) -> QWidget* {
        return new AiAvatar(session, row.value(QStringLiteral("providerId")).toString(),
                            row.value(QStringLiteral("vendor")).toString(), radius);
      };
      shellScreens.conversation = [session, facts, profile](const QVariantMap& chat, QTextDocument* draft,
                                                            std::function<void()> close,
                                                            PaneActivity* activity) -> QWidget* {
        if (chat.value(QStringLiteral("kind")).toString() == QLatin1String("ai")) {
          AiPrivateChatScreen::Options options;
          options.view.facts = facts;
          options.input = draft;
          options.onClose = std::move(close);
          options.active = !activity || activity->active();
          auto* page = new AiPrivateChatScreen(session, chat.value(QStringLiteral("conversationId")).toString(),
                                               std::move(options));
          if (activity) QObject::connect(activity, &PaneActivity::changed, page, &AiPrivateChatScreen::setActive);
          return page;
        }
        ChatScreen::Options options;
        options.openUserProfile = profile;
        options.input = draft;
        options.onClose = std::move(close);
        options.active = activity && activity->active();
        auto* screen = new ChatScreen(session, chat, facts, std::move(options));
        if (activity) QObject::connect(activity, &PaneActivity::changed, screen, &ChatScreen::setActive);
        return screen;
      };
      shellScreens.chats = [session, links](const ShellScreenContext& context) -> QWidget* {
        return new MessageListScreen(session, links, &context);
      };
      if (!routes.openFriends) routes.openFriends = [session, links, shellHolder] {
        QWidget* shell = *shellHolder;
        if (auto* nav = ui::Navigator::of(shell)) {
          auto pushing = nav->push(new FriendsScreen(session, links));
          Q_UNUSED(pushing);
        }
      };
      if (!routes.createGroup) routes.createGroup = [session, links, shellHolder] {
        if (QWidget* shell = *shellHolder) {
          auto creating = createGroup(shell, session, links);
          Q_UNUSED(creating);
        }
      };
    }
    if (guard && !routes.openAiProviders) {
      QPointer<Session> session(guard->session());
      routes.openAiProviders = [shellHolder, session] {
        if (!session || !*shellHolder) return;
        if (auto* nav = ui::Navigator::of(*shellHolder)) {
          auto pushed = nav->push(new AiProviderScreen(session));
          Q_UNUSED(pushed);
        }
      };
    }
    if (guard && !routes.openLoginDevices) {
      Session* session = guard->session();
      routes.openLoginDevices = [session, shellHolder] {
        ui::Navigator* nav = *shellHolder ? ui::Navigator::of(*shellHolder) : nullptr;
        if (!nav) return;
        auto pushing = nav->push(new LoginDevicesScreen(session));
        Q_UNUSED(pushing);
      };
    }
    if (!routes.openReauthentication) routes.openReauthentication = [guard, shellHolder] {
      ui::Navigator* nav = *shellHolder ? ui::Navigator::of(*shellHolder) : nullptr;
      if (!guard || !nav) return;
      Session* session = guard->session();
      const QString email = session->user ? session->user->value(QLatin1String("email")).toString() : QString();
      auto pushing = nav->push(new AuthScreen(session, /*addAccount=*/true, email));
      Q_UNUSED(pushing);
    };
    fillLookRoutes(routes, guard ? guard->appearance() : nullptr, facts, shellHolder);
    if (guard) {
      // The Agent tab: one per shell, so another account gets its own controller and agent host.
      Session* session = guard->session();
      auto providers = routes.openAiProviders;
      shellScreens.agent = [session, providers](ShellFacts* shellFacts) -> QWidget* {
        AgentWorkspace::Options options;
        options.openAiProviders = providers;
        return new AgentWorkspace(session, shellFacts, std::move(options));
      };
    }
    auto* shell = new VekoShell(facts, routes, shellScreens);
    // The user's font size is the shell's text scale; the screens inside read it through the facts.
    if (AppearancePreferences* appearance = guard ? guard->appearance() : nullptr) {
      shell->setTextScale(appearance->fontSize());
      QObject::connect(appearance, &AppearancePreferences::changed, shell,
                       [shell, appearance] { shell->setTextScale(appearance->fontSize()); });
    }
    *shellHolder = shell;
    facts->setParent(shell);
    return shell;
  };
  return screens;
}

}  // namespace veko
