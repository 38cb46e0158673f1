#pragma once
// The root's view of the process's real Session, and the root's screens wired to it.

#include <QSettings>
#include <functional>
#include <memory>

#include "app/ui/root_screens.h"
#include "app/ui/root_session.h"
#include "app/ui/shell_facts.h"
#include "app/ui/social_links.h"

namespace veko {

class Session;

// What services built outside the session plug into the real root: screen privacy, the chat of a
// clicked notification, and the shell's routes into the screen families. An empty member does nothing.
struct RootHooks {
  std::function<void()> loadScreenPrivacy;
  std::function<void()> reapplyScreenPrivacy;
  std::function<QString()> pendingChatId;
  std::function<void()> clearPendingChat;
  ShellRoutes routes;
  // Links into the social families; a filled one stands in for the family's own (tests fill them).
  SocialLinks social;
};

class SessionRootAdapter final : public RootSession {
  Q_OBJECT
 public:
  // `settingsPath`: the preferences file the appearance settings live in.
  SessionRootAdapter(std::shared_ptr<Session> session, const QString& settingsPath, RootHooks hooks = {},
                     QObject* parent = nullptr);

  Session* session() const { return _session.get(); }
  const RootHooks& hooks() const { return _hooks; }
  // Called by the notification service when a clicked notification leaves a chat to open.
  void pendingChatArrived() { emit pendingChatChanged(); }

  bool loading() const override;
  QString startupFailure() const override;
  QString serverUrl() const override;
  QString userId() const override;
  bool accountRestricted() const override;
  bool desktopLocked() const override;
  QString openChatId() const override;
  std::optional<QJsonObject> chatById(const QString& id) const override;
  AppearancePreferences* appearance() const override { return _appearance; }
  void restore() override;
  void setAppActive(bool active) override;
  void setForeground(bool foreground) override;
  void setCallsForeground(bool foreground) override;
  void loadScreenPrivacy() override;
  void reapplyScreenPrivacy() override;
  QString pendingChatId() const override;
  void clearPendingChat() override;

 private:
  QCoro::Task<void> _restore();

  std::shared_ptr<Session> _session;
  RootHooks _hooks;
  QSettings _settings;
  AppearancePreferences* _appearance;
};

// The root's screens over the session: sign-in, account restriction and the account's tab shell.
RootScreens sessionScreens(SessionRootAdapter* adapter);

}  // namespace veko
