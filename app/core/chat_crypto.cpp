#include "app/core/chat_crypto.h"

#include "app/core/chat_store.h"
#include "app/core/mls_engine.h"

namespace veko {

namespace {
// Until the device can encrypt, every write is refused: nothing is ever sent in the clear instead.
const QString kNotEncryptedText = utf8Text("加密操作未完成，消息未改为明文发送");
}  // namespace

ChatCrypto::ChatCrypto(QString accountId, std::shared_ptr<RemoteBackend> backend, std::function<bool()> stillCurrent,
                       std::shared_ptr<ChatStore> store, std::shared_ptr<NativeMlsEngine> engine)
    : _accountId(std::move(accountId)),
      _backend(std::move(backend)),
      _stillCurrent(std::move(stillCurrent)),
      _store(std::move(store)),
      _engine(engine ? std::move(engine) : std::make_shared<NativeMlsEngine>()) {}

ChatCrypto::~ChatCrypto() = default;

void ChatCrypto::_checkOpen() const {
  if (_closed || (_stillCurrent && !_stillCurrent())) throw ApiException(kNotEncryptedText, 0);
}

QCoro::Task<void> ChatCrypto::bind() {
  _checkOpen();
  co_return;
}

void ChatCrypto::close() { _closed = true; }

QCoro::Task<QJsonObject> ChatCrypto::control(QString, QString, QJsonObject, bool) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

QCoro::Task<QJsonObject> ChatCrypto::settings(QString, QJsonObject) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

QCoro::Task<QJsonObject> ChatCrypto::send(QString, QJsonObject) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

QCoro::Task<QJsonObject> ChatCrypto::readable(QJsonObject) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

QCoro::Task<void> ChatCrypto::markRead(QString, QString) {
  // Not ready: nothing to mark.
  co_return;
}

QCoro::Task<QJsonObject> ChatCrypto::sealSignal(QString, QString, QString, QJsonObject) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

QCoro::Task<QJsonObject> ChatCrypto::openSignal(QString, QString, QString, QJsonObject, QString) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

// Attachments are sealed on this device or not sent at all; until sealing is available they are refused.
QCoro::Task<QByteArray> ChatCrypto::image(QString) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QByteArray();
}

QCoro::Task<QString> ChatCrypto::uploadImage(QString, QByteArray) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QString();
}

QCoro::Task<QJsonObject> ChatCrypto::uploadFile(QString, QJsonObject, Progress) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

QCoro::Task<void> ChatCrypto::saveFile(QJsonObject, QString, Progress) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return;
}

QCoro::Task<QJsonObject> ChatCrypto::resumeUpload(QString) {
  _checkOpen();
  throw ApiException(kNotEncryptedText, 0);
  co_return QJsonObject();
}

QCoro::Task<std::optional<QJsonObject>> ChatCrypto::draft(QString) {
  // Nothing is ever left pending before sealing exists.
  co_return std::nullopt;
}

}  // namespace veko
