#pragma once
// The root's view of the process's real Session, and the root's screens wired to it.

#include <QSettings>
#include <memory>

#include "app/ui/root_screens.h"
#include "app/ui/root_session.h"

namespace veko {

class Session;

class SessionRootAdapter final : public RootSession {
  Q_OBJECT
 public:
  // `settingsPath`: the preferences file the appearance settings live in.
  SessionRootAdapter(std::shared_ptr<Session> session, const QString& settingsPath, QObject* parent = nullptr);

  Session* session() const { return _session.get(); }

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
  void loadScreenPrivacy() override {}
  void reapplyScreenPrivacy() override {}
  QString pendingChatId() const override { return {}; }
  void clearPendingChat() override {}

 private:
  QCoro::Task<void> _restore();

  std::shared_ptr<Session> _session;
  QSettings _settings;
  AppearancePreferences* _appearance;
};

// The root's screens over the session: sign-in, account restriction and the account's tab shell.
RootScreens sessionScreens(SessionRootAdapter* adapter);

}  // namespace veko
