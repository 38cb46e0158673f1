#include "app/ui/shell/session_root.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/calls.h"
#include "app/core/presence.h"
#include "app/core/session.h"
#include "app/core/translation.h"
#include "app/ui/account/account_restriction.h"
#include "app/ui/account/auth.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell_facts.h"
#include "app/ui/shell/startup_screens.h"

namespace veko {

SessionRootAdapter::SessionRootAdapter(std::shared_ptr<Session> session, const QString& settingsPath, QObject* parent)
    : RootSession(parent),
      _session(std::move(session)),
      _settings(settingsPath, QSettings::IniFormat),
      _appearance(new AppearancePreferences(&_settings, this)) {
  connect(_session.get(), &Session::changed, this, &RootSession::changed);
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
    if (!owner) co_return;
    auto loading = owner->image(imageId);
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

RootScreens sessionScreens(SessionRootAdapter* adapter) {
  RootScreens screens = RootScreens::placeholders();
  QPointer<SessionRootAdapter> guard(adapter);
  screens.auth = [guard](RootSession*) -> QWidget* {
    if (!guard) return new QWidget();
    return new AuthScreen(guard->session());
  };
  screens.restriction = [guard](RootSession*) -> QWidget* {
    if (!guard) return new QWidget();
    return new AccountRestrictionScreen(guard->session());
  };
  screens.shell = [guard](RootSession*) -> QWidget* {
    auto* facts = new ShellFacts();
    if (guard) {
      Session* session = guard->session();
      std::weak_ptr<Session> weak = session->weak_from_this();
      facts->setImageReader([weak](const QString& imageId, ImageRead* read) {
        auto reading = readImage(weak, imageId, read);
        Q_UNUSED(reading);
      });
      auto seen = std::make_shared<BackendSeen>();
      followSession(facts, session, *seen);
      QObject::connect(session, &Session::changed, facts,
                       [facts, session, seen] { followSession(facts, session, *seen); });
    }
    ShellRoutes routes;
    auto shellSeen = std::make_shared<QPointer<QWidget>>();
    routes.openReauthentication = [guard, shellSeen] {
      ui::Navigator* nav = *shellSeen ? ui::Navigator::of(*shellSeen) : nullptr;
      if (!guard || !nav) return;
      Session* session = guard->session();
      const QString email = session->user ? session->user->value(QLatin1String("email")).toString() : QString();
      auto pushing = nav->push(new AuthScreen(session, /*addAccount=*/true, email));
      Q_UNUSED(pushing);
    };
    auto* shell = new VekoShell(facts, routes);
    *shellSeen = shell;
    facts->setParent(shell);
    return shell;
  };
  return screens;
}

}  // namespace veko
