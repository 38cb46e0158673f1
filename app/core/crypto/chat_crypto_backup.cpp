// ChatCrypto: the recovery backup. The root identity, the pins, the attachment keys and the readable
// history, merged with the server's copy, compressed, sealed with the user's recovery code and posted
// under the device's and the root's signatures; and the way back onto a new installation.
#include "app/core/base/platform_channel.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"

#include <zlib.h>
#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>

namespace veko {

using namespace crypto_detail;

namespace {

constexpr qint64 kMaxArchiveBytes = 67'108'864;
constexpr qint64 kMaxCompressedBytes = 16'777'188;
constexpr qint64 kMaxCiphertextChars = 22'369'624;
constexpr qint64 kBackupIntervalMs = 10 * 60 * 1000;

const QString kBackupPath = QStringLiteral("/e2ee/backup");
const QString kSecurityChannel = QStringLiteral("app.veko/security_storage");
const QString kBackupRetryText = QStringLiteral("加密设备已就绪；聊天备份需要手动重试");

QString hexSha256(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString withoutTrailingSlash(QString url) {
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

QByteArray deflated(const QByteArray& input) {
  uLongf length = compressBound(uLong(input.size()));
  QByteArray out(qsizetype(length), Qt::Uninitialized);
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw ApiException(QStringLiteral("备份未完成，上一份云端备份已保留，请重试"), 0);
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
  stream.avail_in = uInt(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const uLong written = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw ApiException(QStringLiteral("备份未完成，上一份云端备份已保留，请重试"), 0);
  out.truncate(qsizetype(written));
  return out;
}

// Inflates in pieces with a running cap, so an archive past the cap is refused before it is whole.
QByteArray inflated(const QByteArray& input) {
  z_stream stream{};
  if (inflateInit2(&stream, 15) != Z_OK) throw ApiException(QStringLiteral("聊天备份验证未通过"), 0);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
  stream.avail_in = uInt(input.size());
  QByteArray out;
  char piece[8192];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      throw ApiException(QStringLiteral("聊天备份验证未通过"), 0);
    }
    const qsizetype produced = qsizetype(sizeof piece - stream.avail_out);
    if (out.size() + produced > kMaxArchiveBytes) {
      inflateEnd(&stream);
      throw ApiException(QStringLiteral("备份超过当前恢复上限，原数据已保留"), 0);
    }
    out.append(piece, produced);
    if (status == Z_OK && produced == 0 && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw ApiException(QStringLiteral("聊天备份验证未通过"), 0);
  return out;
}

// The archive's UTF-8 JSON with its keys in the archive's own order (Qt's objects sort theirs), built
// as bytes: at up to 64 MiB a detour through UTF-16 text would cost several copies.
QByteArray archiveText(const QJsonObject& archive) {
  QByteArray out("{");
  for (const char* key : {"version", "accountId", "server", "accountKey", "rootState", "pins", "accountPins",
                          "revocations", "objects", "messages"}) {
    const QJsonValue value = archive.value(QLatin1String(key));
    if (value.isUndefined()) continue;
    if (out.size() > 1) out += ',';
    out += '"' + QByteArray(key) + "\":";
    if (value.isObject()) {
      out += QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    } else if (value.isArray()) {
      out += QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    } else {
      out += jsonValueText(value).toUtf8();
    }
  }
  out += '}';
  return out;
}

// Whether an archive's entry of one of the maps a restore takes has the shape this device writes there
// itself: an attachment record of one chat filed under its own id, a device pin that names its own device,
// an account key, a revocation of a device by the accounts that revoked it (device id -> account -> true; a
// bare `true` of earlier builds names no account and so no device).
bool restorable(QLatin1String map, const QString& key, const QJsonValue& value) {
  const QJsonObject record = value.toObject();
  const auto text = [&record](const char* field) { return record.value(QLatin1String(field)); };
  if (map == QLatin1String("objects")) {
    return value.isObject() && text("id") == QJsonValue(key) && text("chatId").isString() &&
           text("clientId").isString() && text("keyset").isString() &&
           text("aad") == QJsonValue(QStringLiteral("veko-attachment-v1:") + text("chatId").toString() +
                                     QLatin1Char(':') + text("clientId").toString());
  }
  if (map == QLatin1String("pins")) {
    // Keyed by device id, then by account: each account's pin names that account and that device.
    if (!value.isObject()) return false;
    for (auto it = record.begin(); it != record.end(); ++it) {
      const QJsonObject pin = it.value().toObject();
      if (!it.value().isObject() || pin.value(QLatin1String("userId")) != QJsonValue(it.key()) ||
          !pin.value(QLatin1String("publicKey")).isString() ||
          pin.value(QLatin1String("identity")) != QJsonValue(it.key() + QLatin1Char(':') + key)) {
        return false;
      }
    }
    return !record.isEmpty();
  }
  if (map == QLatin1String("accountPins")) return value.isString();
  if (!value.isObject() || record.isEmpty()) return false;
  return std::all_of(record.begin(), record.end(),
                     [](const QJsonValue& revoked) { return revoked == QJsonValue(true); });
}

// The archive's revocations: each device revoked, keyed by its account as the pins are. An archive of an
// earlier build keeps ids alone; those name no device and are left out (the next signed listing of the
// revoked device notes it again, in its own account).
QJsonObject archivedRevocations(const Revocations& revocations) {
  DeviceMap out;
  for (const DeviceRef& device : revocations.devices()) out.insert(device, true);
  return out.json();
}
QJsonObject placedRevocations(const QJsonObject& archived) {
  QJsonObject out;
  for (auto it = archived.begin(); it != archived.end(); ++it) {
    if (restorable(QLatin1String("revocations"), it.key(), it.value())) out.insert(it.key(), it.value());
  }
  return out;
}

// The old map with every entry of the new one put over it; for the device pins, every account's pin of a
// device, so that an account's pin the old copy alone holds is kept beside another's of the same id.
QJsonObject overlaid(QJsonObject old, const QJsonObject& fresh, bool byAccount = false) {
  if (!byAccount) {
    for (auto it = fresh.begin(); it != fresh.end(); ++it) old.insert(it.key(), it.value());
    return old;
  }
  DeviceMap merged(std::move(old));
  for (auto it = fresh.begin(); it != fresh.end(); ++it) {
    const QJsonObject accounts = it.value().toObject();
    for (auto account = accounts.begin(); account != accounts.end(); ++account)
      merged.insert({account.key(), it.key()}, account.value());
  }
  return merged.json();
}

QCoro::Task<QVariant> security(QString method, QVariantMap argument) {
  QVariant reply = co_await VekoPlatformChannel(kSecurityChannel).invokeMethod(std::move(method), argument);
  co_return reply;
}

}  // namespace

QJsonObject mergeBackupMessages(const QJsonObject& old, const QJsonObject& fresh) {
  QStringList chatOrder;
  QMap<QString, QStringList> order;
  QMap<QString, QMap<QString, QJsonObject>> byId;
  for (const QJsonObject* source : {&old, &fresh}) {
    for (auto chat = source->begin(); chat != source->end(); ++chat) {
      if (!chatOrder.contains(chat.key())) chatOrder << chat.key();
      for (const QJsonValue& value : chat.value().toArray()) {
        const QJsonObject message = value.toObject();
        const QString id = message.value(QLatin1String("id")).toString();
        auto& known = byId[chat.key()];
        const bool undecrypted = message.value(QLatin1String("decrypted")) == QJsonValue(false);
        if (known.contains(id)) {
          if (undecrypted && known.value(id).value(QLatin1String("decrypted")) != QJsonValue(false)) continue;
        } else {
          order[chat.key()] << id;
        }
        known.insert(id, message);
      }
    }
  }
  QJsonObject out;
  for (const QString& chat : chatOrder) {
    QJsonArray list;
    for (const QString& id : order.value(chat)) list.append(byId[chat].value(id));
    out.insert(chat, list);
  }
  return out;
}

QJsonObject ChatCrypto::_backupSummary(const QJsonObject& archive) {
  const QJsonObject messages = archive.value(QLatin1String("messages")).toObject();
  qint64 count = 0;
  for (auto it = messages.begin(); it != messages.end(); ++it) count += it.value().toArray().size();
  return QJsonObject{{QStringLiteral("chats"), messages.size()},
                     {QStringLiteral("messages"), double(count)},
                     {QStringLiteral("attachmentKeys"), archive.value(QLatin1String("objects")).toObject().size()}};
}

QCoro::Task<void> ChatCrypto::_afterSync() {
  const QJsonObject& state = _stateRef();
  if (!state.value(QLatin1String("recoveryCode")).isString()) co_return;
  const qint64 now = _clock->now().toMSecsSinceEpoch();
  const QDateTime updated =
      QDateTime::fromString(state.value(QLatin1String("backupUpdatedAt")).toString(), Qt::ISODateWithMs);
  if (updated.isValid() && now - updated.toMSecsSinceEpoch() < kBackupIntervalMs) co_return;
  // A failure leaves the last success as old as it was: without this every sync would export, compress
  // and seal again on the serial chain.
  if (_backupFailedAtMs && now - *_backupFailedAtMs < kBackupIntervalMs) co_return;
  try {
    co_await _backup();
  } catch (...) {
    _backupFailedAtMs = now;
    _status = kBackupRetryText;
  }
}

QCoro::Task<void> ChatCrypto::_backup() {
  std::exception_ptr failure;
  QString text;
  try {
    co_await _uploadBackup();
  } catch (const ApiException& e) {
    failure = std::current_exception();
    text = e.message();
  } catch (...) {
    failure = std::current_exception();
    text = QStringLiteral("备份未完成，上一份云端备份已保留，请重试");
  }
  if (failure) {
    _stateRef().insert(QStringLiteral("backupError"), text);
    co_await _save();
    std::rethrow_exception(failure);
  }
  _stateRef().remove(QStringLiteral("backupError"));
  co_await _save();
  // Whichever way it came (a sync, the refresh or the create button), a success ends the wait after a
  // failed automatic backup and the device reads as ready again.
  _backupFailedAtMs.reset();
  if (_status == kBackupRetryText) _status = kReadyText;
}

QCoro::Task<void> ChatCrypto::_uploadBackup() {
  const QJsonObject reply = co_await _raw(kBackupPath);
  if (reply.value(QLatin1String("protocol")) != QJsonValue(2)) {
    throw ApiException(QStringLiteral("服务器尚未支持安全合并备份，请稍后更新；原备份已保留"), 0);
  }
  const QJsonObject state = _stateRef();
  const QString code = state.value(QLatin1String("recoveryCode")).toString();
  QJsonObject messages;
  const QList<ChatStore::ArchiveChat> chats = co_await _store->exportArchive(_scope());
  for (const ChatStore::ArchiveChat& chat : chats) messages.insert(chat.chat, array(chat.messages));
  QJsonObject archive{{QStringLiteral("version"), 1},
                      {QStringLiteral("accountId"), _accountId},
                      {QStringLiteral("server"), _backend->server()},
                      {QStringLiteral("accountKey"), state.value(QLatin1String("accountKey"))},
                      {QStringLiteral("rootState"), state.value(QLatin1String("rootState"))},
                      {QStringLiteral("pins"), state.value(QLatin1String("pins")).toObject()},
                      {QStringLiteral("accountPins"), state.value(QLatin1String("accountPins")).toObject()},
                      {QStringLiteral("revocations"), archivedRevocations(_revocations())},
                      {QStringLiteral("objects"), state.value(QLatin1String("objects")).toObject()},
                      {QStringLiteral("messages"), messages}};
  const QJsonValue old = reply.value(QLatin1String("backup"));
  QJsonValue previousHash;
  if (old.isObject()) {
    const QJsonObject opened = co_await _openBackup(reply, code);
    for (const char* key : {"pins", "accountPins", "revocations", "objects"}) {
      const bool byAccount =
          QLatin1String(key) == QLatin1String("pins") || QLatin1String(key) == QLatin1String("revocations");
      QJsonObject kept = opened.value(QLatin1String(key)).toObject();
      if (QLatin1String(key) == QLatin1String("revocations")) kept = placedRevocations(kept);
      archive.insert(QLatin1String(key), overlaid(kept, archive.value(QLatin1String(key)).toObject(), byAccount));
    }
    archive.insert(QStringLiteral("messages"),
                   mergeBackupMessages(opened.value(QLatin1String("messages")).toObject(), messages));
    previousHash = old.toObject().value(QLatin1String("sha256"));
  }
  const QByteArray json = archiveText(archive);
  if (json.size() > kMaxArchiveBytes) throw ApiException(QStringLiteral("档案超过当前备份上限，原记录已保留"), 0);
  const QByteArray compressed = deflated(json);
  if (compressed.size() > kMaxCompressedBytes) {
    throw ApiException(QStringLiteral("压缩档案超过当前备份上限，原记录已保留"), 0);
  }
  QVariantMap argument;
  argument.insert(QStringLiteral("code"), code);
  argument.insert(QStringLiteral("context"), QStringLiteral("veko-backup-v1:") + _scope());
  argument.insert(QStringLiteral("value"), compressed);
  const QVariant sealed = co_await security(QStringLiteral("backupSeal"), argument);
  if (!sealed.isValid() || sealed.isNull()) throw ApiException(QStringLiteral("备份加密未完成"), 0);
  const QString ciphertext = QString::fromLatin1(sealed.toByteArray().toBase64());
  const QJsonObject packet{{QStringLiteral("ciphertext"), ciphertext},
                           {QStringLiteral("previousHash"), previousHash.isString() ? previousHash : QJsonValue()}};
  QJsonObject envelope = co_await _signed(QStringLiteral("backup-v2"), _accountId, packet);
  const QString ownId = _stateRef().value(QLatin1String("deviceId")).toString();
  const QString rootSignature = co_await _sign(signedPacketPayload(QStringLiteral("backup-root-v2"), _accountId, ownId,
                                                                   envelope.value(QLatin1String("packet")).toString()),
                                               true);
  envelope.insert(QStringLiteral("protocol"), 2);
  envelope.insert(QStringLiteral("rootSignature"), rootSignature);
  const QJsonObject receipt = co_await _raw(kBackupPath, QStringLiteral("POST"), envelope);
  const QString digest = hexSha256(ciphertext);
  if (receipt.value(QLatin1String("sha256")) != QJsonValue(digest)) {
    throw ApiException(QStringLiteral("备份回执校验失败，请检查云端备份后重试"), 0);
  }
  _stateRef().insert(QStringLiteral("backupUpdatedAt"), receipt.value(QLatin1String("updatedAt")));
  _stateRef().insert(QStringLiteral("backupHash"), digest);
  _stateRef().insert(QStringLiteral("backupSummary"), _backupSummary(archive));
}

QCoro::Task<QJsonObject> ChatCrypto::_openBackup(QJsonObject reply, QString code) {
  static const QRegularExpression codePattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
  code = code.trimmed();
  if (!codePattern.match(code).hasMatch()) throw ApiException(QStringLiteral("请输入完整的聊天恢复凭据"), 0);
  const QJsonValue backupValue = reply.value(QLatin1String("backup"));
  if (!backupValue.isObject()) throw ApiException(QStringLiteral("此账号还没有加密聊天备份"), 0);
  const QJsonObject backup = backupValue.toObject();
  const QJsonValue ciphertext = backup.value(QLatin1String("ciphertext"));
  // The length is checked before anything is decoded. A digest the server left out (absent or null) is
  // not compared; the sealed archive still has to open with the code.
  const QJsonValue digest = backup.value(QLatin1String("sha256"));
  const bool hasDigest = !digest.isUndefined() && !digest.isNull();
  if (!ciphertext.isString() || ciphertext.toString().size() > kMaxCiphertextChars ||
      (hasDigest && digest != QJsonValue(hexSha256(ciphertext.toString())))) {
    throw ApiException(QStringLiteral("聊天备份完整性校验失败"), 0);
  }
  const auto sealedBytes =
      QByteArray::fromBase64Encoding(ciphertext.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!sealedBytes) throw ApiException(QStringLiteral("聊天备份完整性校验失败"), 0);
  QVariantMap argument;
  argument.insert(QStringLiteral("code"), code);
  argument.insert(QStringLiteral("context"), QStringLiteral("veko-backup-v1:") + _scope());
  argument.insert(QStringLiteral("value"), sealedBytes.decoded);
  QVariant opened;
  try {
    opened = co_await security(QStringLiteral("backupOpen"), argument);
  } catch (...) {
    opened = QVariant();
  }
  if (!opened.isValid() || opened.isNull()) throw ApiException(QStringLiteral("聊天备份验证未通过"), 0);
  const QByteArray json = inflated(opened.toByteArray());
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    throw ApiException(QStringLiteral("聊天备份验证未通过"), 0);
  }
  QJsonObject archive = document.object();
  const QJsonObject& state = _stateRef();
  bool fits = archive.value(QLatin1String("version")) == QJsonValue(1) &&
              archive.value(QLatin1String("accountId")) == QJsonValue(_accountId) &&
              // The sealing scope drops trailing "/", so one more or less must not lose the history.
              withoutTrailingSlash(archive.value(QLatin1String("server")).toString()) ==
                  withoutTrailingSlash(_backend->server()) &&
              archive.value(QLatin1String("accountKey")) == state.value(QLatin1String("accountKey"));
  for (const char* key : {"rootState", "messages", "objects", "pins", "accountPins"}) {
    fits = fits && archive.value(QLatin1String(key)).isObject();
  }
  if (!fits) throw ApiException(QStringLiteral("备份账号或身份不匹配"), 0);
  // A copy made by a build that pinned devices by id alone: each pin goes under the account it names.
  archive.insert(QStringLiteral("pins"),
                 crypto_detail::accountKeyedPins(archive.value(QLatin1String("pins")).toObject()));
  const QJsonObject identityRequest{{QStringLiteral("op"), QStringLiteral("identity")},
                                    {QStringLiteral("state"), archive.value(QLatin1String("rootState"))}};
  QJsonObject identity;
  try {
    identity = co_await _engine->execute(identityRequest);
  } catch (...) {
    throw ApiException(QStringLiteral("聊天恢复身份验证失败"), 0);
  }
  if (identity.value(QLatin1String("result")).toObject().value(QLatin1String("publicKey")) !=
      state.value(QLatin1String("accountKey"))) {
    throw ApiException(QStringLiteral("聊天恢复身份验证失败"), 0);
  }
  const QJsonObject messages = archive.value(QLatin1String("messages")).toObject();
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (!it.value().isArray()) throw ApiException(QStringLiteral("备份记录绑定无效"), 0);
    for (const QJsonValue& item : it.value().toArray()) {
      const QJsonObject message = item.toObject();
      if (!item.isObject() || !message.value(QLatin1String("id")).isString() ||
          message.value(QLatin1String("chatId")) != QJsonValue(it.key())) {
        throw ApiException(QStringLiteral("备份记录绑定无效"), 0);
      }
    }
  }
  const QJsonValue revocations = archive.value(QLatin1String("revocations"));
  if (revocations.isUndefined() || revocations.isNull()) {
    archive.insert(QStringLiteral("revocations"), QJsonObject());
  } else if (!revocations.isObject()) {
    throw ApiException(QStringLiteral("备份撤销记录无效"), 0);
  }
  co_return archive;
}

QCoro::Task<QString> ChatCrypto::createRecoveryBackup() {
  std::function<QCoro::Task<QString>()> operation = [this]() -> QCoro::Task<QString> {
    co_await _bind();
    if (!_ready) throw ApiException(_status, 0);
    if (!_stateRef().value(QLatin1String("rootState")).isObject()) {
      throw ApiException(QStringLiteral("请在最初建立加密身份的可信设备上生成恢复凭据"), 0);
    }
    QString code = _stateRef().value(QLatin1String("recoveryCode")).toString();
    if (code.isEmpty()) {
      const QVariant made = co_await security(QStringLiteral("newRecoveryCode"), QVariantMap());
      if (!made.isValid() || made.isNull()) throw ApiException(QStringLiteral("恢复凭据生成未完成"), 0);
      code = made.toString();
    }
    _stateRef().insert(QStringLiteral("recoveryCode"), code);
    co_await _save();
    co_await _backup();
    co_return code;
  };
  return _serial<QString>(std::move(operation));
}

QCoro::Task<void> ChatCrypto::refreshBackup() {
  std::function<QCoro::Task<void>()> operation = [this]() -> QCoro::Task<void> {
    co_await _bind();
    if (!_ready || !_stateRef().value(QLatin1String("recoveryCode")).isString()) {
      throw ApiException(QStringLiteral("请先生成并保存聊天恢复凭据"), 0);
    }
    co_await _backup();
  };
  return _serial<void>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::backupStatus() {
  std::function<QCoro::Task<QJsonObject>()> operation = [this]() -> QCoro::Task<QJsonObject> {
    co_await _bind();
    const QJsonObject reply = co_await _raw(kBackupPath + QStringLiteral("/status"));
    const QJsonObject& state = _stateRef();
    const QJsonValue backup = reply.value(QLatin1String("backup"));
    const QJsonValue sha = backup.toObject().value(QLatin1String("sha256"));
    const auto orNull = [](const QJsonValue& v) { return v.isUndefined() ? QJsonValue() : v; };
    QJsonObject out{
        {QStringLiteral("configured"), state.value(QLatin1String("recoveryCode")).isString()},
        {QStringLiteral("canCreate"), _ready && state.value(QLatin1String("rootState")).isObject()},
        {QStringLiteral("backup"), orNull(backup)},
        {QStringLiteral("maxCiphertextBytes"), orNull(reply.value(QLatin1String("maxCiphertextBytes")))},
        {QStringLiteral("error"), orNull(state.value(QLatin1String("backupError")))},
        {QStringLiteral("verifiedAt"), sha.isString() && sha == state.value(QLatin1String("backupVerifiedHash"))
                                           ? state.value(QLatin1String("backupVerifiedAt"))
                                           : QJsonValue()},
        {QStringLiteral("summary"), sha.isString() && sha == state.value(QLatin1String("backupHash"))
                                        ? state.value(QLatin1String("backupSummary"))
                                        : QJsonValue()}};
    co_return out;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::verifyRecoveryBackup(QString code) {
  std::function<QCoro::Task<QJsonObject>()> operation = [this, code]() -> QCoro::Task<QJsonObject> {
    co_await _bind();
    const QJsonObject reply = co_await _raw(kBackupPath);
    const QJsonObject archive = co_await _openBackup(reply, code);
    const QJsonValue sha = reply.value(QLatin1String("backup")).toObject().value(QLatin1String("sha256"));
    QJsonObject summary = _backupSummary(archive);
    _stateRef().insert(QStringLiteral("backupVerifiedAt"), _clock->now().toUTC().toString(Qt::ISODateWithMs));
    _stateRef().insert(QStringLiteral("backupVerifiedHash"), sha);
    _stateRef().insert(QStringLiteral("backupHash"), sha);
    _stateRef().insert(QStringLiteral("backupSummary"), summary);
    co_await _save();
    co_return summary;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<void> ChatCrypto::recover(QString code) {
  std::function<QCoro::Task<void>()> operation = [this, code]() -> QCoro::Task<void> {
    co_await _bind(true);
    const QJsonObject reply = co_await _raw(kBackupPath);
    const QJsonObject archive = co_await _openBackup(reply, code);
    const QJsonObject listing = co_await _raw(QStringLiteral("/e2ee/devices"));
    const QString ownId = _stateRef().value(QLatin1String("deviceId")).toString();
    QJsonObject entry;
    for (const QJsonValue& device : listing.value(QLatin1String("devices")).toArray()) {
      if (device.toObject().value(QLatin1String("id")) == QJsonValue(ownId)) entry = device.toObject();
    }
    const QString status = entry.value(QLatin1String("status")).toString();
    if (entry.isEmpty() || status == QLatin1String("revoked")) {
      throw ApiException(QStringLiteral("此设备已撤销，请在新的可信安装中恢复"), 0);
    }
    // An archive that disagrees with an identity pinned here is refused before anything changes, on the
    // server too: approving the installation first would leave it ready to chat over the very pins the
    // refusal doubts.
    for (const char* key : {"pins", "accountPins"}) {
      const QJsonObject local = _stateMap(QLatin1String(key));
      const QJsonObject incoming = archive.value(QLatin1String(key)).toObject();
      for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        if (!local.contains(it.key())) continue;
        const QJsonValue mine = local.value(it.key());
        if (QLatin1String(key) == QLatin1String("accountPins") && mine != it.value()) {
          throw ApiException(QStringLiteral("恢复档案与已固定身份不一致"), 0);
        }
        if (QLatin1String(key) != QLatin1String("pins")) continue;
        const DeviceMap localPins(local);
        const QJsonObject accounts = it.value().toObject();
        for (auto account = accounts.begin(); account != accounts.end(); ++account) {
          const QJsonValue pinned = localPins.value({account.key(), it.key()});
          if (pinned.isObject() && pinned.toObject().value(QLatin1String("publicKey")) !=
                                       account.value().toObject().value(QLatin1String("publicKey"))) {
            throw ApiException(QStringLiteral("恢复档案设备身份不一致"), 0);
          }
        }
      }
    }
    QJsonObject& state = _stateRef();
    state.insert(QStringLiteral("rootState"), archive.value(QLatin1String("rootState")));
    state.insert(QStringLiteral("recoveryCode"), code.trimmed());
    // A revocation counts in the account that revoked the device, as the archive names it; taken before
    // the restored root approves this installation, whose approval names the account's revoked devices.
    Revocations revocations = _revocations();
    const DeviceMap archived(placedRevocations(archive.value(QLatin1String("revocations")).toObject()));
    for (auto it = archived.json().begin(); it != archived.json().end(); ++it) {
      for (const DeviceRef& device : archived.listedUnder(it.key())) revocations.insert(device);
    }
    _stateRef().insert(QStringLiteral("revocations"), revocations.ids());
    if (!revocations.accounts().isEmpty()) _stateRef().insert(QStringLiteral("revokedIn"), revocations.accounts());
    // Pending, or approved by a device revoked since (no device trusts it until it is approved anew): the
    // restored root approves it, which is the way back when no trusted device is left to do it.
    const QJsonArray listed = co_await _rootClaimsBorne(listing.value(QLatin1String("devices")).toArray());
    if (status == QLatin1String("pending") || throughRevoked(listed, ownId)) {
      QJsonObject own = entry;
      own.insert(QStringLiteral("publicKey"), _stateRef().value(QLatin1String("publicKey")));
      co_await _certify(own);
    }
    QMap<QString, QList<QJsonObject>> restored;
    const QJsonObject chats = archive.value(QLatin1String("messages")).toObject();
    for (auto chat = chats.begin(); chat != chats.end(); ++chat) {
      for (const QJsonValue& item : chat.value().toArray()) {
        const QJsonObject message = item.toObject();
        const QString id = message.value(QLatin1String("id")).toString();
        if (message.value(QLatin1String("decrypted")) == QJsonValue(false)) continue;
        // As long as the history the archive holds: read in slices, the window taking its turn between them.
        co_await _listRead();
        const std::optional<QJsonObject> stored = co_await _store->message(_scope(), chat.key(), id);
        if (stored && stored->value(QLatin1String("decrypted")) != QJsonValue(false)) continue;
        restored[chat.key()].append(message);
      }
    }
    // What this installation holds wins, as it does against the records peers' messages bring, and an
    // entry is taken only in the shape its own kind has: a record filed under another object's id would
    // open that object as another picture, and a pin that is no pin holds its contact's chat up for good.
    for (const char* key : {"objects", "accountPins"}) {
      QJsonObject local = _stateMap(QLatin1String(key));
      const QJsonObject incoming = archive.value(QLatin1String(key)).toObject();
      for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        if (restorable(QLatin1String(key), it.key(), it.value()) && !local.contains(it.key()))
          local.insert(it.key(), it.value());
      }
      _stateRef().insert(QLatin1String(key), local);
    }
    // A device's pin per account: the account's pin held here wins, another account's is added.
    DeviceMap pins = _deviceMap(QStringLiteral("pins"));
    _stateRef().remove(QStringLiteral("pins"));
    const QJsonObject incomingPins = archive.value(QLatin1String("pins")).toObject();
    for (auto it = incomingPins.begin(); it != incomingPins.end(); ++it) {
      if (!restorable(QLatin1String("pins"), it.key(), it.value())) continue;
      const QJsonObject accounts = it.value().toObject();
      for (auto account = accounts.begin(); account != accounts.end(); ++account) {
        const DeviceRef device{account.key(), it.key()};
        if (!pins.value(device).isObject()) pins.insert(device, account.value());
      }
    }
    _stateRef().insert(QStringLiteral("pins"), pins.json());
    _stateRef().insert(QStringLiteral("backupUpdatedAt"),
                       reply.value(QLatin1String("backup")).toObject().value(QLatin1String("updatedAt")));
    co_await _save(restored);
    _ready = false;
    co_await _bind();
  };
  return _serial<void>(std::move(operation));
}

}  // namespace veko
