#pragma once
// The root's view of the process's real Session, plus the sign-in home that offers the offline demo
// until the full sign-in screen exists.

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
  void loadScreenPrivacy() override;
  void reapplyScreenPrivacy() override;
  QString pendingChatId() const override;
  void clearPendingChat() override;

 private:
  QCoro::Task<void> _restore();

  std::shared_ptr<Session> _session;
  QSettings _settings;
  AppearancePreferences* _appearance;
};

// The root's screens with the sign-in home wired to the session (demo entry).
RootScreens sessionScreens(SessionRootAdapter* adapter);

}  // namespace veko
