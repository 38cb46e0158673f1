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
#include <optional>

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

  // Encrypted attachments. `progress` reports bytes done and bytes in all.
  using Progress = std::function<void(qint64 done, qint64 total)>;
  // Reads and decrypts the attachment behind an "e2ee:" image id.
  virtual QCoro::Task<QByteArray> image(QString imageId);
  // Seals and uploads an image for the chat; returns "e2ee:" followed by the object id.
  virtual QCoro::Task<QString> uploadImage(QString chatId, QByteArray bytes);
  // Seals and uploads a picked file in chunks; returns the uploaded file object.
  virtual QCoro::Task<QJsonObject> uploadFile(QString chatId, QJsonObject file, Progress progress);
  // Downloads and decrypts a message's file object into the save target.
  virtual QCoro::Task<void> saveFile(QJsonObject file, QString target, Progress progress);
  // Finishes the chat's pending upload; returns message content that references it.
  virtual QCoro::Task<QJsonObject> resumeUpload(QString chatId);
  // The chat's pending upload marker or its failed or pending message content, or none.
  virtual QCoro::Task<std::optional<QJsonObject>> draft(QString chatId);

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
