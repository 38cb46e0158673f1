/*
 * Carries encrypted attachments between this device and the server. A helper behind the platform
 * channel seals and decrypts and keeps the sealed bytes under a handle, while this code moves them
 * in pieces of at most kChunk bytes. Sending runs prepareImage or prepareFile and then upload;
 * receiving runs _download inside image or save, which decrypt and then close the handle. Requests
 * share one network client, and _check stops a transfer once the account it began under has
 * changed.
 */
#include "app/core/crypto/private_attachments.h"

#include "app/core/base/network_clients.h"
#include "app/core/base/platform_channel.h"
#include "app/core/store/chunk_exchange.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QStringDecoder>
#include <QUrl>

namespace veko {

namespace {

constexpr int kTimeoutMs = 30000;

// Anything but a number gives -1, which the lower bound of 1 in upload and _download refuses.
// Fractions are cut off.
qint64 integerOf(const QJsonValue& value) { return value.isDouble() ? qint64(value.toDouble()) : -1; }

// The record's fields the helper needs to open it, integers kept as integers.
QVariantMap openFields(const QJsonObject& record) {
  QVariantMap out;
  for (const char* key : {"aad", "keyset", "cipherHash", "plainHash"}) {
    out.insert(QLatin1String(key), record.value(QLatin1String(key)).toString());
  }
  // Sizes go over as qint64, and a missing one as -1, which stays distinct from a real size of 0.
  out.insert(QStringLiteral("size"), integerOf(record.value(QLatin1String("size"))));
  out.insert(QStringLiteral("cipherSize"), integerOf(record.value(QLatin1String("cipherSize"))));
  return out;
}

// The seal reply as a record: the helper's fields plus the cache handle, nothing else.
QJsonObject sealedRecord(const QVariantMap& reply) {
  QJsonObject record;
  for (const char* key : {"handle", "keyset", "cipherHash", "plainHash", "aad"}) {
    record.insert(QLatin1String(key), reply.value(QLatin1String(key)).toString());
  }
  // A reply without this field gives 0, which upload refuses before it contacts the server.
  record.insert(QStringLiteral("cipherSize"), double(reply.value(QStringLiteral("cipherSize")).toLongLong()));
  record.insert(QStringLiteral("size"), double(reply.value(QStringLiteral("size")).toLongLong()));
  return record;
}

}  // namespace

QVariantMap PrivateAttachments::handleArgument(const QString& handle) {
  QVariantMap argument;
  argument.insert(QStringLiteral("handle"), handle);
  return argument;
}

// Both must be set: _check calls `alive` and asks the backend for its token throughout each
// transfer.
PrivateAttachments::PrivateAttachments(std::shared_ptr<RemoteBackend> backend, std::function<bool()> alive)
    : _backend(std::move(backend)), _alive(std::move(alive)) {}

// _request creates the client without a parent, so it has to be handed on here; it is still unset
// when no request was made.
PrivateAttachments::~PrivateAttachments() { retireNetworkClient(_client); }

QString PrivateAttachments::objectPath(const QString& id) {
  // Ids reach here from peers' message content: each must stay one segment under the objects path.
  if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")) throw ApiException(kObjectIdText, 0);
  return QStringLiteral("/e2ee/objects/") + encodePathSegment(id);
}

// Judges the sizes the record claims, before anything is fetched. A missing size counts as -1 and
// fits; _download then refuses a `cipherSize` below 1.
bool PrivateAttachments::imageFits(const QJsonObject& record) {
  const qint64 size = integerOf(record.value(QLatin1String("size")));
  const qint64 cipherSize = integerOf(record.value(QLatin1String("cipherSize")));
  return size <= kMaxImageSize && cipherSize <= kMaxImageCipherSize;
}

// Arguments are taken by value because the coroutine can outlive the caller's expression. A null
// reply becomes none, and each caller decides what that means: sealing takes it as a failure,
// appending a part does not.
QCoro::Task<std::optional<QVariant>> PrivateAttachments::channel(QString method, QVariantMap argument) {
  const QVariant reply = co_await VekoPlatformChannel(kChannel).invokeMethod(std::move(method), argument);
  if (!reply.isValid() || reply.isNull()) co_return std::nullopt;
  co_return reply;
}

// Has to run again after an await, since the account can change while the coroutine is suspended.
// No token then and no token now count as the same account.
void PrivateAttachments::_check(const std::optional<QString>& token) const {
  if (!_alive() || _backend->token() != token) throw ApiException(kAccountChangedText, 0);
}

// The whole image goes to the helper in one call. The record takes `aad` from the reply, and
// openFields hands it back when the image is decrypted.
QCoro::Task<QJsonObject> PrivateAttachments::prepareImage(QByteArray bytes, QString aad) {
  const qint64 size = bytes.size();
  QVariantMap argument;
  argument.insert(QStringLiteral("bytes"), bytes);
  argument.insert(QStringLiteral("size"), size);
  argument.insert(QStringLiteral("aad"), aad);
  const auto reply = co_await channel(QStringLiteral("sealBytes"), argument);
  if (!reply) throw ApiException(kImageSealFailedText, 0);
  QJsonObject record = sealedRecord(reply->toMap());
  // 0x89 0x50 are the first two bytes of the PNG signature, which is eight bytes long. The cast
  // matters where char is signed, as 0x89 would otherwise read as -119. Everything else is
  // labelled JPEG.
  const bool png = bytes.size() >= 8 && quint8(bytes.at(0)) == 0x89 && quint8(bytes.at(1)) == 0x50;
  record.insert(QStringLiteral("name"), png ? QStringLiteral("photo.png") : QStringLiteral("photo.jpg"));
  record.insert(QStringLiteral("mime"), png ? QStringLiteral("image/png") : QStringLiteral("image/jpeg"));
  record.insert(QStringLiteral("kind"), QStringLiteral("image"));
  co_return record;
}

// Only a handle to the picked file is passed, so its content never goes through this code. The
// record gets the handle from the reply, not the picked one.
QCoro::Task<QJsonObject> PrivateAttachments::prepareFile(QJsonObject picked, QString aad) {
  QVariantMap argument = handleArgument(picked.value(QLatin1String("handle")).toString());
  argument.insert(QStringLiteral("size"), integerOf(picked.value(QLatin1String("size"))));
  argument.insert(QStringLiteral("aad"), aad);
  const auto reply = co_await channel(QStringLiteral("sealReader"), argument);
  if (!reply) throw ApiException(kFileSealFailedText, 0);
  QJsonObject record = sealedRecord(reply->toMap());
  record.insert(QStringLiteral("name"), picked.value(QLatin1String("name")).toString());
  record.insert(QStringLiteral("mime"), picked.value(QLatin1String("mime")).toString());
  record.insert(QStringLiteral("kind"), QStringLiteral("file"));
  co_return record;
}

// Announces the object, sends what the server still lacks and completes it. The caller must have
// put `clientId` into the record, as the prepare methods do not. The record is a copy, so after a
// failure the caller's own still has its handle for another try.
QCoro::Task<QJsonObject> PrivateAttachments::upload(QString chatId, QJsonObject record, std::optional<QString> token,
                                                    Announce announce, Progress progress) {
  const qint64 total = integerOf(record.value(QLatin1String("cipherSize")));
  if (total < 1 || total > kMaxCipherSize) throw ApiException(kSizeText, 0);
  const QString handle = record.value(QLatin1String("handle")).toString();
  _check(token);
  const QJsonObject packet{{QStringLiteral("clientId"), record.value(QLatin1String("clientId"))},
                           {QStringLiteral("size"), double(total)},
                           {QStringLiteral("sha256"), record.value(QLatin1String("cipherHash"))}};
  const QJsonObject envelope = co_await announce(packet);
  // Signing lets the event loop run: under a token that changed meanwhile the server would refuse the
  // announcement, and a refusal is read as an object that will never exist.
  _check(token);
  QByteArray announced;
  try {
    announced =
        co_await _request(QStringLiteral("/e2ee/chats/") + encodePathSegment(chatId) + QStringLiteral("/objects"),
                          "POST", std::nullopt, envelope);
  } catch (const ApiException& e) {
    // Only an answer from the server carries such a status. Timeouts and lost connections have
    // status 0 and pass unchanged, so the caller can tell a refusal from a broken line.
    if (e.status() >= 400) throw Refused(e.message(), e.status());
    throw;
  }
  const QJsonObject object = jsonReply(announced).value(QLatin1String("object")).toObject();
  const QString id = object.value(QLatin1String("id")).toString();
  const QString path = objectPath(id);
  // The server says how much it already has: with a total of 100 and an offset of 40, sending
  // starts at byte 40. An offset equal to the total is valid too and leaves only the completion to
  // do.
  qint64 offset = integerOf(object.value(QLatin1String("offset")));
  if (!object.value(QLatin1String("offset")).isDouble() || offset < 0 || offset > total) {
    throw ApiException(kResumePositionText, 0);
  }
  if (offset < total) {
    // Comes before the first read, and is skipped when nothing is left to send.
    auto opening = channel(QStringLiteral("openCipher"), handleArgument(handle));
    co_await opening;
  }
  while (offset < total) {
    _check(token);
    const qint64 count = std::min(total - offset, kChunk);
    QVariantMap argument = handleArgument(handle);
    argument.insert(QStringLiteral("offset"), offset);
    argument.insert(QStringLiteral("count"), count);
    const auto read = co_await channel(QStringLiteral("readCipher"), argument);
    const QByteArray chunk = read ? read->toByteArray() : QByteArray();
    // An empty piece would not move the offset, and the loop would never end. One shorter than
    // asked for is fine, since the offset advances by what was read.
    if (chunk.isEmpty()) throw ApiException(kCipherUnavailableText, 0);
    // Again after the read: the request carries whatever token the backend holds when it is sent.
    _check(token);
    const QByteArray put =
        co_await _request(path + QStringLiteral("?offset=") + QString::number(offset), "PUT", chunk, std::nullopt);
    const QJsonValue end = jsonReply(put).value(QLatin1String("offset"));
    // The server must confirm exactly the end of this piece: 10 bytes sent at 40 have to give 50.
    // Going on from any other position would leave a gap or an overlap.
    if (!end.isDouble() || integerOf(end) != offset + chunk.size()) throw ApiException(kUploadPositionText, 0);
    offset += chunk.size();
    // Reported after the confirmation, so it counts stored bytes; on a resumed upload these
    // include the ones sent earlier.
    if (progress) progress(offset, total);
  }
  _check(token);
  // The empty object still makes a JSON body, "{}". The reply's content is not read; a status of
  // 400 or more has already thrown in _request.
  [[maybe_unused]] const auto completed =
      co_await _request(path + QStringLiteral("/complete"), "POST", std::nullopt, QJsonObject());
  _check(token);
  record.insert(QStringLiteral("id"), id);
  record.insert(QStringLiteral("chatId"), chatId);
  // The handle names a cache entry of this device's helper and means nothing to whoever receives
  // the record.
  record.insert(QStringLiteral("handle"), QJsonValue());
  co_return record;
}

// Returns the handle of a completely written cache entry, which the caller must then close. On
// failure the entry is closed here and no handle gets out.
QCoro::Task<QString> PrivateAttachments::_download(QJsonObject record, Progress progress) {
  const std::optional<QString> token = _backend->token();
  const qint64 total = integerOf(record.value(QLatin1String("cipherSize")));
  if (total < 1 || total > kMaxCipherSize) throw ApiException(kSizeText, 0);
  const QString path = objectPath(record.value(QLatin1String("id")).toString()) + QStringLiteral("/content");
  const auto made = co_await channel(QStringLiteral("createCipherWriter"), QVariantMap());
  const QString handle = made ? made->toMap().value(QStringLiteral("handle")).toString() : QString();
  // Outside the try, because without a handle there is nothing to close.
  if (handle.isEmpty()) throw ApiException(kNoWriterText, 0);
  // C++ does not allow co_await inside a catch block, so the exception is kept here and the
  // closing call awaited after it. image and save do the same.
  std::exception_ptr failure;
  try {
    qint64 offset = 0;
    while (offset < total) {
      _check(token);
      // Both ends of a byte range are inclusive. With a total of 10 and pieces of 4, the last
      // round starts at 8 and asks for "bytes=8-9", two bytes.
      const qint64 end = std::min(total, offset + kChunk) - 1;
      const QString range = QStringLiteral("bytes=%1-%2").arg(offset).arg(end);
      const QByteArray part = co_await _request(path, "GET", std::nullopt, std::nullopt, range);
      // A part of any other length would shift everything written after it.
      if (part.size() != end - offset + 1) throw ApiException(kIncompleteText, 0);
      QVariantMap argument = handleArgument(handle);
      argument.insert(QStringLiteral("offset"), offset);
      argument.insert(QStringLiteral("bytes"), part);
      [[maybe_unused]] const auto appended = co_await channel(QStringLiteral("appendCipher"), argument);
      offset += part.size();
      if (progress) progress(offset, total);
    }
    // The loop checks before each request only; this one catches a change during the last part.
    _check(token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return handle;
  try {
    [[maybe_unused]] const auto closed = co_await channel(QStringLiteral("closeCipher"), handleArgument(handle));
  } catch (...) {
    // The first failure is the one worth reporting.
  }
  std::rethrow_exception(failure);
}

QCoro::Task<QByteArray> PrivateAttachments::image(QJsonObject record) {
  // A peer's record could ask for a gigabyte that the helper could never hand back as an image.
  if (!imageFits(record)) throw ApiException(kSizeText, 0);
  const QString handle = co_await _download(record, nullptr);
  std::exception_ptr failure;
  QByteArray bytes;
  try {
    QVariantMap argument = openFields(record);
    argument.insert(QStringLiteral("handle"), handle);
    const auto reply = co_await channel(QStringLiteral("decryptImage"), argument);
    // No reply means there is no picture to show, so it is reported as unverified instead of
    // returned as empty bytes.
    if (!reply) throw ApiException(kImageUnverifiedText, 0);
    bytes = reply->toByteArray();
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, so the failure is rethrown only once the cache entry has
  // been dealt with.
  try {
    [[maybe_unused]] const auto closedCache = co_await channel(QStringLiteral("closeCipher"), handleArgument(handle));
  } catch (...) {
    // The picture is already decrypted; a cache file that will not go holds only sealed bytes.
  }
  if (failure) std::rethrow_exception(failure);
  co_return bytes;
}

// Has no image limit, only the size check in _download. The helper writes the plain bytes to
// `target` itself, so only a throw, not an empty reply, counts as a failed save.
QCoro::Task<void> PrivateAttachments::save(QJsonObject record, QString target, Progress progress) {
  const QString handle = co_await _download(record, progress);
  std::exception_ptr failure;
  try {
    QVariantMap argument = openFields(record);
    argument.insert(QStringLiteral("handle"), handle);
    argument.insert(QStringLiteral("target"), target);
    [[maybe_unused]] const auto written = co_await channel(QStringLiteral("decryptToWriter"), argument);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    [[maybe_unused]] const auto closedAfterSave =
        co_await channel(QStringLiteral("closeCipher"), handleArgument(handle));
  } catch (...) {
    // Reporting a finished save as failed would discard the saved file; the cache file is swept later.
  }
  if (failure) std::rethrow_exception(failure);
}

// The one way to the server for uploads and downloads. `bytes` takes precedence over `data`, and
// with neither the body stays empty. Failures come out as ApiException: with the server's status
// when it answered 400 or more, otherwise with 0.
QCoro::Task<QByteArray> PrivateAttachments::_request(QString path, QByteArray method, std::optional<QByteArray> bytes,
                                                     std::optional<QJsonObject> data, QString range) {
  if (!_client) _client = new QNetworkAccessManager;
  ChunkExchange exchange;
  exchange.manager = _client;
  exchange.request = QNetworkRequest(QUrl(_backend->server() + path));
  // Read at the moment of sending, which is why callers run _check just before; without a token
  // the header is left out.
  if (const auto token = _backend->token()) exchange.request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
  exchange.method = method;
  const bool ranged = !range.isEmpty();
  if (ranged) exchange.request.setRawHeader("Range", range.toLatin1());
  if (bytes) {
    exchange.request.setRawHeader("Content-Type", "application/octet-stream");
    exchange.body = *bytes;
  } else if (data) {
    exchange.request.setRawHeader("Content-Type", "application/json");
    exchange.body = QJsonDocument(*data).toJson(QJsonDocument::Compact);
  }
  exchange.timeoutMs = kTimeoutMs;
  exchange.bodyCap = kChunk;
  // Judges the reply by its head. A redirect is refused, and a ranged request needs status 206
  // with a known length of at most kChunk, because a plain 200 would announce the whole object.
  // Statuses from 400 up pass through, so that the check after the exchange can report them with
  // their number.
  exchange.onHead = [ranged](const ChunkReply& head) {
    if (head.status >= 300 && head.status < 400) throw ApiException(kRedirectText, 0);
    if (ranged && head.status < 400 && (head.status != 206 || !head.contentLength || *head.contentLength > kChunk)) {
      throw ApiException(kNoChunkText, 0);
    }
  };
  exchange.onOversized = [] { throw ApiException(kOversizedReplyText, 0); };
  ChunkReply reply;
  try {
    // What onHead and onOversized throw is already in its final form and passes unchanged; only
    // transport failures are translated.
    reply = co_await exchangeChunk(std::move(exchange));
  } catch (const ApiException&) {
    throw;
  } catch (const TransportException& e) {
    throw ApiException(e.kind() == TransportException::Kind::Timeout ? kTimeoutText : kConnectionFailedText, 0);
  }
  if (reply.status >= 400) throw ApiException(kTransferFailedText, reply.status);
  QByteArray body = reply.body;
  co_return body;
}

// An empty body reads as an empty object, so a field the caller needs is then missing and fails
// the caller's own check.
QJsonObject PrivateAttachments::jsonReply(const QByteArray& body) {
  if (body.isEmpty()) return QJsonObject();
  // Stateless makes a character cut off at the end an error instead of something kept for a next
  // call. hasError only tells the truth after decoding, so it is asked further down.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(body);
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (decoder.hasError() || error.error != QJsonParseError::NoError || !document.isObject()) {
    throw ApiException(kTransferFailedText, 0);
  }
  return document.object();
}

}  // namespace veko
