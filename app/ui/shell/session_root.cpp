#include "app/ui/shell/session_root.h"

#include "app/core/session/chats_walked.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/services/app_updates.h"
#include "app/core/services/push_service.h"
#include "app/core/services/screen_privacy.h"
#include "app/core/services/translation.h"
#include "app/core/session/presence.h"
#include "app/core/session/session.h"
#include "app/ui/account/account_restriction.h"
#include "app/ui/account/app_updates.h"
#include "app/ui/account/auth.h"
#include "app/ui/chats/login_devices.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell/startup_screens.h"
#include "app/ui/shell/update_invitation.h"
#include "app/ui/shell_facts.h"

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
  connect(_session->appUpdates(), &AppUpdates::changed, this, &RootSession::changed);
}

bool SessionRootAdapter::loading() const { return _session->loading(); }
QString SessionRootAdapter::startupFailure() const { return _session->startupFailure().value_or(QString()); }
QString SessionRootAdapter::serverUrl() const { return _session->serverUrl(); }
QString SessionRootAdapter::userId() const { return _session->userId().value_or(QString()); }
bool SessionRootAdapter::desktopLocked() const { return _session->desktopLocked(); }
QString SessionRootAdapter::openChatId() const { return _session->openChatId().value_or(QString()); }

// The session judges the penalty on its own clock, the one its re-checks and tests run on.
bool SessionRootAdapter::accountRestricted() const { return _session->accountRestriction().has_value(); }

std::optional<QJsonObject> SessionRootAdapter::chatById(const QString& id) const {
  for (const QJsonObject& chat : _session->chats()) {
    if (chat.value(QLatin1String("id")).toString() == id) return chat;
  }
  return std::nullopt;
}

void SessionRootAdapter::restore() { spawn(_restore()); }

QCoro::Task<void> SessionRootAdapter::_restore() {
  QPointer<SessionRootAdapter> self(this);
  auto appearanceLoad = _appearance->load();
  co_await appearanceLoad;
  if (!self) co_return;
  auto sessionRestore = _session->restore();
  co_await sessionRestore;
}

// A hook the entry (or a test) filled replaces the session's own service.
void SessionRootAdapter::loadScreenPrivacy() {
  if (_hooks.loadScreenPrivacy) return _hooks.loadScreenPrivacy();
  // Not awaited: what fails is on the controller's own fields already.
  spawn(_session->screenPrivacy()->load(), this);
}
void SessionRootAdapter::reapplyScreenPrivacy() {
  if (_hooks.reapplyScreenPrivacy) return _hooks.reapplyScreenPrivacy();
  spawn(_session->screenPrivacy()->reapply(), this);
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
  if (_session->calls()) _session->calls()->setForeground(foreground);
}

namespace {

// Which backend object the facts' image reads belong to. A weak reference, not an address: a new
// backend may be allocated where a released one lived.
struct BackendSeen {
  std::weak_ptr<Backend> backend;
  int serial = 0;
  // The chats whose members were last walked, the presence revision last followed, the members, and the
  // peers shown online.
  bool walked = false;
  QList<QJsonObject> chats;
  int presenceRevision = 0;
  QSet<QString> members;
  QSet<QString> online;
};

// Copies what the home screens show of the session into their facts; run on every session change.
void followSession(ShellFacts* facts, Session* session, BackendSeen& seen) {
  facts->setServerUrl(session->serverUrl());
  facts->setUser(session->user() ? session->user()->toVariantMap() : QVariantMap());
  facts->setDemo(session->demo());
  facts->setExpired(session->expired());
  facts->setWindowsLoggedIn(session->windowsLoggedIn());
  facts->setStatusNotice(session->statusNotice().value_or(QString()));
  facts->setCounts({.following = static_cast<int>(session->following().size()),
                    .followers = static_cast<int>(session->followers().size()),
                    .friends = static_cast<int>(session->friends().size()),
                    .chats = static_cast<int>(session->chats().size())});
  if (session->backend() != seen.backend.lock()) {
    seen.backend = session->backend();
    ++seen.serial;
  }
  facts->setBackendIdentity(session->backend() ? QString::number(seen.serial) : QString());
  facts->setPresenceEnabled(session->presenceEnabled());
  Presence& presence = session->presence();
  // Every member of every chat is walked only when the chats moved (or the presence was cleared); a
  // presence line sets its own peer, and any other change (a message, a piece of an AI answer) only lets
  // the peers shown online lapse, as time passes.
  const auto show = [&](const QString& id) {
    if (!presence.available(id)) return;
    const bool online = presence.online(id);
    facts->setPresence(id, online);
    if (online) {
      seen.online.insert(id);
    } else {
      seen.online.remove(id);
    }
  };
  const bool sameChats = seen.walked && Session::sameList(session->chats(), seen.chats);
  const std::optional<QStringList> lines =
      sameChats ? presence.changedSince(seen.presenceRevision) : std::optional<QStringList>();
  seen.presenceRevision = presence.revision;
  if (!lines) {
    seen.walked = true;
    seen.chats = session->chats();
    seen.members.clear();
    seen.online.clear();
    noteChatsWalked(seen.chats.size());
    for (const QJsonObject& chat : std::as_const(seen.chats)) {
      for (const QJsonValue& member : chat.value(QLatin1String("members")).toArray()) {
        const QString id = member.toObject().value(QLatin1String("id")).toString();
        if (id.isEmpty()) continue;
        seen.members.insert(id);
        show(id);
      }
    }
    return;
  }
  for (const QString& id : *lines)
    if (seen.members.contains(id)) show(id);
  for (auto it = seen.online.begin(); it != seen.online.end();) {
    if (presence.online(*it)) {
      ++it;
      continue;
    }
    facts->setPresence(*it, false);
    it = seen.online.erase(it);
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

}  // namespace

ShellFacts* sessionFacts(Session* session) {
  auto* facts = new ShellFacts();
  std::weak_ptr<Session> weak = session->weak_from_this();
  facts->setImageReader([weak](const QString& imageId, ImageRead* read) { spawn(readImage(weak, imageId, read)); });
  auto seen = std::make_shared<BackendSeen>();
  followSession(facts, session, *seen);
  QObject::connect(session, &Session::changed, facts, [facts, session, seen] { followSession(facts, session, *seen); });
  return facts;
}

void pushOverShell(const ShellWiring& wiring, QWidget* page) {
  ui::Navigator* nav = *wiring.shell ? ui::Navigator::of(*wiring.shell) : nullptr;
  if (!nav) {
    delete page;
    return;
  }
  spawn(nav->push(page));
}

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
  auto updateFacts = [guard] {
    UpdateFacts facts;
    if (!guard) return facts;
    Session* session = guard->session();
    facts.foreground = session->foreground();
    facts.demo = session->demo();
    facts.userId = session->userId().value_or(QString());
    facts.available = session->appUpdates()->available();
    if (const auto manifest = session->appUpdates()->manifest()) {
      facts.versionName = manifest->value(QLatin1String("versionName")).toString();
      facts.versionCode = QString::number(manifest->value(QLatin1String("versionCode")).toInteger());
      facts.sha256 = manifest->value(QLatin1String("sha256")).toString();
    }
    return facts;
  };
  // "查看更新" pushes the account screens' update page.
  auto updateScreen = [guard]() -> QWidget* { return guard ? new AppUpdateScreen(guard->session()) : new QWidget(); };
  auto invitation = std::make_shared<UpdateInvitation>(updateFacts, updateScreen);
  screens.updateChanged = [invitation](RootSession*, ui::Navigator* navigator) { invitation->run(navigator); };
  wireCalls(adapter, screens);
  // The conversation of a clicked notification, on a page of its own above the shell.
  screens.chat = [guard](RootSession*, const QJsonObject& chat) -> QWidget* {
    if (!guard) return new QWidget();
    return notificationChatPage(guard, chat);
  };
  screens.shell = [guard](RootSession*) -> QWidget* {
    auto* facts = guard ? sessionFacts(guard->session()) : new ShellFacts();
    ShellScreens shellScreens;
    // The entry's hooks come first (tests fill them); the families fill what they leave empty.
    ShellRoutes routes = guard ? guard->hooks().routes : ShellRoutes{};
    ShellWiring wiring;
    wiring.root = guard;
    wiring.facts = facts;
    if (guard) {
      wiring.session = guard->session();
      wiring.social = socialLinks(guard);
      wireFeed(wiring, shellScreens, routes);
      wireChats(wiring, shellScreens, routes);
      wireAi(wiring, shellScreens, routes);
      wirePeople(wiring, routes);
      wireReports(wiring, shellScreens);
    }
    wireAccount(wiring, guard ? guard->appearance() : nullptr, shellScreens, routes);
    if (guard) wireAgent(wiring, shellScreens, routes);
    auto* shell = new VekoShell(facts, routes, shellScreens);
    // The user's font size is the shell's text scale; the screens inside read it through the facts.
    if (AppearancePreferences* appearance = guard ? guard->appearance() : nullptr) {
      shell->setTextScale(appearance->fontSize());
      QObject::connect(appearance, &AppearancePreferences::changed, shell,
                       [shell, appearance] { shell->setTextScale(appearance->fontSize()); });
    }
    *wiring.shell = shell;
    facts->setParent(shell);
    return shell;
  };
  return screens;
}

}  // namespace veko
