#pragma once
// Follows at most one one-to-one voice or video call of the signed-in account. The session builds
// exactly one controller and hands it hooks into its own state; the call screens observe it.

#include "app/core/session/api.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class CallController : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    // The current backend; none in the offline demo and when signed out.
    std::function<std::shared_ptr<Backend>()> backend;
    // The signed-in user record, or none.
    std::function<std::optional<QJsonObject>()> user;
    // The session's chat record with that id, or none.
    std::function<std::optional<QJsonObject>(const QString& chatId)> chat;
    // Seals a signal payload: (chat id, call id, type, payload) -> {"e2ee": envelope}.
    std::function<QCoro::Task<QJsonObject>(QString, QString, QString, QJsonObject)> seal;
    // Opens a received signal: (chat id, call id, type, sealed payload, sender id) -> payload.
    std::function<QCoro::Task<QJsonObject>(QString, QString, QString, QJsonObject, QString)> open;
  };

  explicit CallController(Hooks hooks, QObject* parent = nullptr);
  ~CallController() override;

  // The current call record, or none.
  std::optional<QJsonObject> call;
  bool foreground = true;
  int generation = 0;

  // Single-flight poll of the current or ringing call; nothing while disposed, while another refresh
  // runs, or in the background without a call.
  QCoro::Task<void> refresh();
  void setForeground(bool value);
  // Forgets the current call; with `endRemote`, a live call is also ended on the server ("hangup",
  // 5 s, errors ignored). Completes when that request has ended.
  QCoro::Task<void> reset(bool endRemote = false, bool keepStarting = false);
  void dispose();
  bool disposed() const { return _disposed; }

 signals:
  void changed();

 private:
  void _notify();

  Hooks _hooks;
  bool _disposed = false;
  bool _refreshing = false;
};

}  // namespace veko
