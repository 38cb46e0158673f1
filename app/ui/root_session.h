#pragma once
// What the root needs of the session and of the notification service, as one observable object.
// The process's real session answers it through an adapter; tests answer it with a fake.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <optional>

#include "app/core/services/appearance.h"

namespace veko {

class RootSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual bool loading() const = 0;
  // The failure of the last restore, or "" when there is none.
  virtual QString startupFailure() const = 0;
  virtual QString serverUrl() const = 0;
  // The signed-in user's id, "" while no one is signed in.
  virtual QString userId() const = 0;
  virtual bool accountRestricted() const = 0;
  virtual bool desktopLocked() const = 0;
  // The id of the conversation in front, "" when none.
  virtual QString openChatId() const = 0;
  virtual std::optional<QJsonObject> chatById(const QString& id) const = 0;
  virtual AppearancePreferences* appearance() const = 0;

  // Starts a restore without waiting for it; it raises `loading` and clears the failure.
  virtual void restore() = 0;
  // Lifecycle: the first value of the session's second foreground flag, then every change, which
  // also goes to the call controller; `reapplyScreenPrivacy` follows a return to the foreground.
  virtual void setAppActive(bool active) = 0;
  virtual void setForeground(bool foreground) = 0;
  virtual void setCallsForeground(bool foreground) = 0;
  virtual void loadScreenPrivacy() = 0;
  virtual void reapplyScreenPrivacy() = 0;

  // The chat of a clicked notification, waiting to be opened ("" when none).
  virtual QString pendingChatId() const = 0;
  virtual void clearPendingChat() = 0;

 signals:
  void changed();
  void pendingChatChanged();
};

}  // namespace veko
