// ChatCrypto: sealed images and files, the uploads left unfinished and the drafts a chat restores.
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/crypto/private_attachments.h"

namespace veko {

using namespace crypto_detail;

namespace {

const QString kAttachmentAadPrefix = QStringLiteral("veko-attachment-v1:");
const QString kStreamEncryption = QStringLiteral("tink-stream-v1");
const QString kNoPendingUploadText = QStringLiteral("没有待继续的附件");
const QString kImageNotRestoredText = QStringLiteral("此设备尚未恢复图片解密信息");

// pendingUploads is a JSON object, whose keys Qt keeps sorted, and client ids are random: the order in
// which the uploads were kept, oldest first, is stored beside it.
const QString kPendingOrderKey = QStringLiteral("pendingUploadOrder");

// The client ids of the pending uploads, oldest first; entries an older state did not list follow.
QStringList pendingOrder(const QJsonObject& state) {
  const QJsonObject pending = state.value(QLatin1String("pendingUploads")).toObject();
  QStringList out;
  for (const QJsonValue& id : state.value(kPendingOrderKey).toArray()) {
    if (pending.contains(id.toString()) && !out.contains(id.toString())) out << id.toString();
  }
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (!out.contains(it.key())) out << it.key();
  }
  return out;
}

void storePendingOrder(QJsonObject& state, const QStringList& order) {
  state.insert(kPendingOrderKey, QJsonArray::fromStringList(order));
}

// The oldest pending upload of the chat, or an empty object.
QJsonObject oldestPending(const QJsonObject& state, const QString& chatId) {
  const QJsonObject pending = state.value(QLatin1String("pendingUploads")).toObject();
  for (const QString& clientId : pendingOrder(state)) {
    const QJsonObject entry = pending.value(clientId).toObject();
    if (entry.value(QLatin1String("chatId")) == QJsonValue(chatId)) return entry;
  }
  return QJsonObject();
}

// Refusals of an announcement that no retry can turn around: the object will never exist.
bool deadAnnouncement(int status) {
  return status == 400 || status == 403 || status == 404 || status == 410 || status == 413 || status == 422;
}

}  // namespace

PrivateAttachments& ChatCrypto::_attachmentsRef() {
  if (!_attachments) _attachments = std::make_unique<PrivateAttachments>(_backend, _stillCurrent);
  return *_attachments;
}

QCoro::Task<void> ChatCrypto::_retainUpload(QJsonObject record) {
  QVariantMap argument = PrivateAttachments::handleArgument(record.value(QLatin1String("handle")).toString());
  [[maybe_unused]] const auto retained = co_await PrivateAttachments::channel(QStringLiteral("retainCipher"), argument);
  const QString clientId = record.value(QLatin1String("clientId")).toString();
  QStringList order = pendingOrder(_stateRef());
  order.removeAll(clientId);
  order << clientId;
  QJsonObject pending = _stateMap(QStringLiteral("pendingUploads"));
  pending.insert(clientId, record);
  _stateRef().insert(QStringLiteral("pendingUploads"), pending);
  storePendingOrder(_stateRef(), order);
  co_await _save();
}

QCoro::Task<QJsonObject> ChatCrypto::_finishUpload(QJsonObject record, std::optional<QString> token,
                                                   Progress progress) {
  const QString chatId = record.value(QLatin1String("chatId")).toString();
  const QString handle = record.value(QLatin1String("handle")).toString();
  PrivateAttachments::Announce announce = [this, chatId](QJsonObject packet) -> QCoro::Task<QJsonObject> {
    QJsonObject envelope = co_await _signed(QStringLiteral("object"), chatId, packet);
    co_return envelope;
  };
  const QJsonObject done = co_await _attachmentsRef().upload(chatId, record, std::move(token), announce, progress);
  QJsonObject objects = _stateMap(QStringLiteral("objects"));
  objects.insert(done.value(QLatin1String("id")).toString(), done);
  _stateRef().insert(QStringLiteral("objects"), objects);
  QJsonObject pending = _stateMap(QStringLiteral("pendingUploads"));
  pending.remove(done.value(QLatin1String("clientId")).toString());
  _stateRef().insert(QStringLiteral("pendingUploads"), pending);
  storePendingOrder(_stateRef(), pendingOrder(_stateRef()));
  // The record is stored before the cache file goes, so a crash in between loses nothing.
  co_await _save();
  try {
    [[maybe_unused]] const auto deleted =
        co_await PrivateAttachments::channel(QStringLiteral("closeCipher"), PrivateAttachments::handleArgument(handle));
  } catch (...) {
    // The object is complete and recorded: reporting the upload failed would have the user send it again.
    // A cache file left behind holds only sealed bytes and costs disk space, nothing else.
  }
  co_return done;
}

QCoro::Task<QString> ChatCrypto::uploadImage(QString chatId, QByteArray bytes) {
  std::function<QCoro::Task<QString>()> operation = [this, chatId, bytes]() -> QCoro::Task<QString> {
    co_await _bind();
    if (!_ready) throw ApiException(_status, 0);
    const std::optional<QString> token = _backend->token();
    co_await _prepareGroup(chatId);
    const QString clientId = newId();
    QJsonObject record =
        co_await _attachmentsRef().prepareImage(bytes, kAttachmentAadPrefix + chatId + QLatin1Char(':') + clientId);
    record.insert(QStringLiteral("clientId"), clientId);
    record.insert(QStringLiteral("chatId"), chatId);
    co_await _retainUpload(record);
    const QJsonObject done = co_await _finishUpload(record, token, nullptr);
    co_return QStringLiteral("e2ee:") + done.value(QLatin1String("id")).toString();
  };
  return _serial<QString>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::uploadFile(QString chatId, QJsonObject file, Progress progress) {
  std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId, file, progress]() -> QCoro::Task<QJsonObject> {
    const QString readHandle = file.value(QLatin1String("handle")).toString();
    std::exception_ptr failure;
    QJsonObject done;
    try {
      co_await _bind();
      if (!_ready) throw ApiException(_status, 0);
      const std::optional<QString> token = _backend->token();
      co_await _prepareGroup(chatId);
      const QString clientId = newId();
      QJsonObject record =
          co_await _attachmentsRef().prepareFile(file, kAttachmentAadPrefix + chatId + QLatin1Char(':') + clientId);
      record.insert(QStringLiteral("clientId"), clientId);
      record.insert(QStringLiteral("chatId"), chatId);
      co_await _retainUpload(record);
      done = co_await _finishUpload(record, token, progress);
      done.insert(QStringLiteral("encryption"), kStreamEncryption);
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      [[maybe_unused]] const auto closed = co_await PrivateAttachments::channel(
          QStringLiteral("closeRead"), PrivateAttachments::handleArgument(readHandle));
    } catch (...) {
      // Closing the source after a finished upload changes nothing the peers see; the upload stands.
    }
    if (failure) std::rethrow_exception(failure);
    co_return done;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<QByteArray> ChatCrypto::image(QString imageId, QString chatId) {
  std::function<QCoro::Task<QByteArray>()> operation = [this, imageId, chatId]() -> QCoro::Task<QByteArray> {
    co_await _bind();
    const QString id = imageId.startsWith(QLatin1String("e2ee:")) ? imageId.mid(5) : imageId;
    const QJsonObject record = _stateMap(QStringLiteral("objects")).value(id).toObject();
    // A picture of another chat is not this chat's to show, whatever id a message or a server names.
    if (record.isEmpty() || chatId.isEmpty() || record.value(QLatin1String("chatId")) != QJsonValue(chatId)) {
      throw ApiException(kImageNotRestoredText, 0);
    }
    QByteArray bytes = co_await _attachmentsRef().image(record);
    co_return bytes;
  };
  return _serial<QByteArray>(std::move(operation));
}

QCoro::Task<void> ChatCrypto::saveFile(QJsonObject file, QString target, Progress progress) {
  std::function<QCoro::Task<void>()> operation = [this, file, target, progress]() -> QCoro::Task<void> {
    co_await _bind();
    co_await _attachmentsRef().save(file, target, progress);
  };
  return _serial<void>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::resumeUpload(QString chatId) {
  std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId]() -> QCoro::Task<QJsonObject> {
    co_await _bind();
    if (!_ready) throw ApiException(_status, 0);
    // Taken before the cache file is checked: an account switch while that reply is awaited stops the
    // resume before its announcement goes out under the other token.
    const std::optional<QString> token = _backend->token();
    co_await _prepareGroup(chatId);
    const QJsonObject record = oldestPending(_stateRef(), chatId);
    if (record.isEmpty()) throw ApiException(kNoPendingUploadText, 0);
    QJsonObject done;
    std::exception_ptr failure;
    bool dead = false;
    try {
      try {
        // A cache file that is gone can never be sent; the entry would hide the chat's drafts for good.
        QVariantMap argument = PrivateAttachments::handleArgument(record.value(QLatin1String("handle")).toString());
        [[maybe_unused]] const auto stillThere =
            co_await PrivateAttachments::channel(QStringLiteral("retainCipher"), argument);
      } catch (...) {
        dead = true;
        throw;
      }
      done = co_await _finishUpload(record, token, nullptr);
    } catch (const PrivateAttachments::Refused& refused) {
      dead = deadAnnouncement(refused.status());
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (dead) {
        QJsonObject left = _stateMap(QStringLiteral("pendingUploads"));
        left.remove(record.value(QLatin1String("clientId")).toString());
        _stateRef().insert(QStringLiteral("pendingUploads"), left);
        storePendingOrder(_stateRef(), pendingOrder(_stateRef()));
        co_await _save();
        try {
          [[maybe_unused]] const auto deleted = co_await PrivateAttachments::channel(
              QStringLiteral("closeCipher"),
              PrivateAttachments::handleArgument(record.value(QLatin1String("handle")).toString()));
        } catch (...) {
          // The entry is gone; a cache file that cannot be deleted now holds only sealed bytes.
        }
      }
      std::rethrow_exception(failure);
    }
    QJsonObject draft{
        {QStringLiteral("chatId"), chatId}, {QStringLiteral("clientId"), newId()}, {QStringLiteral("body"), QString()}};
    const QString kind = done.value(QLatin1String("kind")).toString();
    if (kind == QLatin1String("image")) {
      draft.insert(QStringLiteral("imageId"), QStringLiteral("e2ee:") + done.value(QLatin1String("id")).toString());
    } else if (kind == QLatin1String("file")) {
      QJsonObject file = done;
      file.insert(QStringLiteral("encryption"), kStreamEncryption);
      draft.insert(QStringLiteral("file"), file);
    }
    co_return draft;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<std::optional<QJsonObject>> ChatCrypto::draft(QString chatId) {
  std::function<QCoro::Task<std::optional<QJsonObject>>()> operation =
      [this, chatId]() -> QCoro::Task<std::optional<QJsonObject>> {
    co_await _bind();
    const QJsonObject entry = _ready ? oldestPending(_stateRef(), chatId) : QJsonObject();
    if (!entry.isEmpty()) {
      QJsonObject marker{{QStringLiteral("uploadPending"), true},
                         {QStringLiteral("name"), entry.value(QLatin1String("name"))},
                         {QStringLiteral("size"), entry.value(QLatin1String("size"))},
                         {QStringLiteral("chatId"), chatId},
                         {QStringLiteral("body"), QString()}};
      std::optional<QJsonObject> out = marker;
      co_return out;
    }
    // Several unsent messages of one chat: the oldest comes back first, refused ones before pending ones.
    for (const char* key : {"failedDrafts", "pending"}) {
      const bool stillSent = QLatin1String(key) == QLatin1String("pending");
      const QJsonObject values = _stateMap(QLatin1String(key));
      const QStringList order = stillSent ? recordedOrder(values) : failedDraftOrder(_stateRef());
      for (const QString& clientId : order) {
        const QJsonObject value = values.value(clientId).toObject();
        QJsonObject content =
            value.value(QLatin1String("content")).isObject() ? value.value(QLatin1String("content")).toObject() : value;
        if (content.value(QLatin1String("chatId")) != QJsonValue(chatId)) continue;
        // Sync still posts a pending message: its attachment must never be discarded as unsent.
        if (stillSent) content.insert(QStringLiteral("stillPending"), true);
        std::optional<QJsonObject> out = content;
        co_return out;
      }
    }
    co_return std::nullopt;
  };
  return _serial<std::optional<QJsonObject>>(std::move(operation));
}

}  // namespace veko
