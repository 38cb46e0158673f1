#pragma once
// The chat encryption client of one signed-in account: binds this device, encrypts and signs every chat
// write, and makes encrypted replies readable. Every operation runs in the client's one-at-a-time chain.
// The session builds one per real account and routes chat writes here instead of the plain REST paths.

#include "app/core/api.h"
#include "app/core/serial_chain.h"

#include <QJsonObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>

namespace veko {

class ChatStore;
class NativeMlsEngine;

class ChatCrypto {
 public:
  static inline const QString kPreparingText = QStringLiteral("正在准备加密设备");

  // Does no input or output. The client stops work for the account once `stillCurrent` answers false.
  ChatCrypto(QString accountId, std::shared_ptr<RemoteBackend> backend, std::function<bool()> stillCurrent,
             std::shared_ptr<ChatStore> store, std::shared_ptr<NativeMlsEngine> engine = nullptr);
  virtual ~ChatCrypto();
  ChatCrypto(const ChatCrypto&) = delete;
  ChatCrypto& operator=(const ChatCrypto&) = delete;

  // Describes this device's encryption state; the session shows it as its encryption status.
  QString statusText() const { return _status; }
  bool isClosed() const { return _closed; }
  const QString& accountId() const { return _accountId; }

  // Loads or creates the device identity, enrols it and tops up key packages. Fails with ApiException
  // (404 when the server offers no end-to-end encryption).
  virtual QCoro::Task<void> bind();
  // Refuses every later operation and drops in-memory state. Cannot fail.
  virtual void close();

  // One signed group administration control ("invite", "remove", "role", "silence", "owner",
  // "permissions"); `ownedAiInvite` marks an invite of the user's own AI accounts.
  virtual QCoro::Task<QJsonObject> control(QString chatId, QString action, QJsonObject data,
                                           bool ownedAiInvite = false);
  // Chat settings, sent as the "permissions" control.
  virtual QCoro::Task<QJsonObject> settings(QString chatId, QJsonObject data);
  // Encrypts and posts one message; idempotent by the body's clientId. Returns {message}.
  virtual QCoro::Task<QJsonObject> send(QString chatId, QJsonObject message);
  // A copy of `reply` whose encrypted rows carry locally decrypted content (marked decrypted true).
  virtual QCoro::Task<QJsonObject> readable(QJsonObject reply);
  // Sends a signed read marker when the device is ready; otherwise does nothing.
  virtual QCoro::Task<void> markRead(QString chatId, QString messageId);
  // Seals and opens the signalling of a call inside the direct chat's group.
  virtual QCoro::Task<QJsonObject> sealSignal(QString chatId, QString callId, QString type, QJsonObject payload);
  virtual QCoro::Task<QJsonObject> openSignal(QString chatId, QString callId, QString type, QJsonObject sealed,
                                              QString senderId);

 protected:
  // Refuses when the client is closed or its account is no longer shown.
  void _checkOpen() const;

  QString _accountId;
  std::shared_ptr<RemoteBackend> _backend;
  std::function<bool()> _stillCurrent;
  std::shared_ptr<ChatStore> _store;
  std::shared_ptr<NativeMlsEngine> _engine;
  SerialChain _chain;
  QString _status = kPreparingText;
  bool _closed = false;
};

}  // namespace veko
