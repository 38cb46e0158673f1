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
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/friends_screen.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/chats/new_group.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/helpers.h"
#include "app/ui/shell_facts.h"
#include "app/ui/shell/startup_screens.h"

namespace veko {

SessionRootAdapter::SessionRootAdapter(std::shared_ptr<Session> session, const QString& settingsPath, RootHooks hooks,
                                       QObject* parent)
    : RootSession(parent),
      _session(std::move(session)),
      _hooks(std::move(hooks)),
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

// An account-level penalty whose end lies in the future.
bool SessionRootAdapter::accountRestricted() const {
  if (!_session->user) return false;
  const QJsonValue penalties =
      _session->user->value(QLatin1String("moderation")).toObject().value(QLatin1String("penalties"));
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (const QJsonValue& entry : penalties.toArray()) {
    const QJsonObject penalty = entry.toObject();
    if (penalty.value(QLatin1String("kind")).toString() != QLatin1String("account")) continue;
    const QDateTime expires =
        QDateTime::fromString(penalty.value(QLatin1String("expiresAt")).toString(), Qt::ISODateWithMs);
    if (expires.isValid() && expires > now) return true;
  }
  return false;
}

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
void SessionRootAdapter::loadScreenPrivacy() { run(_hooks.loadScreenPrivacy); }
void SessionRootAdapter::reapplyScreenPrivacy() { run(_hooks.reapplyScreenPrivacy); }
QString SessionRootAdapter::pendingChatId() const { return _hooks.pendingChatId ? _hooks.pendingChatId() : QString(); }
void SessionRootAdapter::clearPendingChat() { run(_hooks.clearPendingChat); }
void SessionRootAdapter::setForeground(bool foreground) { _session->setForeground(foreground); }
void SessionRootAdapter::setCallsForeground(bool foreground) {
  if (_session->calls) _session->calls->setForeground(foreground);
}

namespace {

// Sign-in home until the full sign-in screen exists: the offline demo is one click away.
class DemoEntryScreen : public QWidget {
 public:
  DemoEntryScreen(Session* session, QWidget* parent = nullptr) : QWidget(parent), _session(session) {
    setObjectName("SignInHome");
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    auto* title = new QLabel(veko::tr(this, QStringLiteral("欢迎回来")), this);
    title->setAlignment(Qt::AlignCenter);
    QFont f = title->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    f.setBold(true);
    title->setFont(f);
    layout->addWidget(title);
    auto* demo = new QPushButton(veko::tr(this, QStringLiteral("体验离线演示")), this);
    demo->setObjectName("EnterDemo");
    demo->setMinimumSize(220, 44);
    layout->addWidget(demo, 0, Qt::AlignHCenter);
    auto* note = new QLabel(veko::tr(this, QStringLiteral("演示与真实账号分开保存")), this);
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);
    layout->addStretch();
    connect(demo, &QPushButton::clicked, this, [this] {
      auto entering = enter();
      Q_UNUSED(entering);
    });
  }

 private:
  QCoro::Task<void> enter() {
    QPointer<QWidget> self(this);
    auto demo = [session = _session]() -> QCoro::Task<void> { co_await session->enterDemo(); };
    auto running = guarded(this, std::move(demo));
    co_await running;
    Q_UNUSED(self);
  }

  Session* _session;
};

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

}  // namespace

RootScreens sessionScreens(SessionRootAdapter* adapter) {
  RootScreens screens = RootScreens::placeholders();
  QPointer<SessionRootAdapter> guard(adapter);
  screens.auth = [guard](RootSession*) -> QWidget* {
    if (!guard) return new QWidget();
    return new DemoEntryScreen(guard->session());
  };
  // The conversation of a clicked notification, on a page of its own above the shell.
  screens.chat = [guard](RootSession*, const QJsonObject& chat) -> QWidget* {
    if (!guard) return new QWidget();
    return new ChatScreen(guard->session(), chat.toVariantMap(), nullptr, {});
  };
  // Conversations opened outside the shell go to the root's conversation page.
  auto chatPage = screens.chat;
  screens.shell = [guard, chatPage](RootSession*) -> QWidget* {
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
    // Routes run after the shell exists; they find its navigator through it.
    auto shellHolder = std::make_shared<QPointer<QWidget>>();
    ShellScreens shellScreens;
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
      shellScreens.conversation = [session, facts, profile](const QVariantMap& chat, QTextDocument* draft,
                                                            std::function<void()> close,
                                                            PaneActivity* activity) -> QWidget* {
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
      routes.openFriends = [session, links, shellHolder] {
        QWidget* shell = *shellHolder;
        if (auto* nav = ui::Navigator::of(shell)) {
          auto pushing = nav->push(new FriendsScreen(session, links));
          Q_UNUSED(pushing);
        }
      };
      routes.createGroup = [session, links, shellHolder] {
        if (QWidget* shell = *shellHolder) {
          auto creating = createGroup(shell, session, links);
          Q_UNUSED(creating);
        }
      };
    }
    auto* shell = new VekoShell(facts, routes, shellScreens);
    *shellHolder = shell;
    facts->setParent(shell);
    return shell;
  };
  return screens;
}

}  // namespace veko
