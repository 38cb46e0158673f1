#include "app/core/store/chat_files.h"

#include "app/core/base/network_clients.h"
#include "app/core/base/platform_channel.h"
#include "app/platform/method_channel.h"

#include <QCoro/QCoroTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QUrl>

namespace veko {

namespace {

const QString kChannel = QStringLiteral("app.veko/chat_files");
const QString kStreamEncryption = QStringLiteral("tink-stream-v1");

// The discard waits this long before each try.
constexpr int kDiscardDelaysMs[] = {0, 200, 800};

qint64 integerOf(const QJsonValue& value) { return value.isDouble() ? qint64(value.toDouble()) : -1; }

}  // namespace

ChatFileTransfer::ChatFileTransfer(std::shared_ptr<RemoteBackend> backend, std::function<bool()> alive,
                                   Upload privateUpload, Download privateDownload, QObject* parent)
    : QObject(parent),
      _backend(std::move(backend)),
      _token(_backend ? _backend->token() : std::nullopt),
      _alive(std::move(alive)),
      _privateUpload(std::move(privateUpload)),
      _privateDownload(std::move(privateDownload)) {}

ChatFileTransfer::~ChatFileTransfer() { _closeClient(); }

void ChatFileTransfer::_closeClient() {
  if (!_client) return;
  QNetworkAccessManager* old = std::exchange(_client, nullptr);
  // Aborting fails the request in flight at once; the exchange then reads the cancelled flag.
  for (QNetworkReply* reply : old->findChildren<QNetworkReply*>()) {
    if (!reply->isFinished()) reply->abort();
  }
  retireNetworkClient(old);
}

void ChatFileTransfer::check() const {
  if (_stopped()) throw ApiException(kCancelledText, 0);
}

void ChatFileTransfer::update(const QString& status) {
  _status = status;
  emit changed();
}

void ChatFileTransfer::updateProgress(qint64 done, qint64 total) {
  check();
  _done = done;
  _total = total;
  emit changed();
}

void ChatFileTransfer::cancel(bool notify) {
  _cancelled = true;
  _closeClient();
  if (notify) emit changed();
}

void ChatFileTransfer::dispose() { _closeClient(); }

QMap<QByteArray, QByteArray> ChatFileTransfer::headers() const {
  QMap<QByteArray, QByteArray> out;
  if (_token) out.insert("Authorization", "Bearer " + _token->toUtf8());
  return out;
}

QCoro::Task<QJsonObject> ChatFileTransfer::upload(QString chatId, QJsonObject picked) {
  if (!_privateUpload) throw ApiException(kUploadNotReadyText, 0);
  check();
  update(kUploadingText);
  Progress progress = [this](qint64 done, qint64 total) { updateProgress(done, total); };
  QJsonObject uploaded = co_await _privateUpload(chatId, picked, progress);
  check();
  co_return uploaded;
}

QCoro::Task<bool> ChatFileTransfer::download(QJsonObject file) {
  const std::optional<QVariantMap> picked = co_await ChatFilePicker::pick(file);
  if (!picked) co_return false;
  const QString target = picked->value(QStringLiteral("handle")).toString();
  std::exception_ptr failure;
  try {
    const qint64 total = integerOf(file.value(QLatin1String("size")));
    if (total < 1 || total > kMaxFileSize) throw ApiException(kSizeText, 0);
    if (file.value(QLatin1String("encryption")) != QJsonValue(kStreamEncryption)) {
      update(kDownloadingText);
      // The id comes from a peer's message: a dot segment would move the request off this file's path.
      const QString id = file.value(QLatin1String("id")).toString();
      if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")) throw ApiException(kIdText, 0);
      const QString path = QStringLiteral("/files/") + encodePathSegment(id) + QStringLiteral("/content");
      while (_done < total) {
        const qint64 start = _done;
        const qint64 end = std::min(start + kChunk, total) - 1;
        const QByteArray range = QStringLiteral("bytes=%1-%2").arg(start).arg(end).toLatin1();
        QList<std::pair<QByteArray, QByteArray>> extra;
        extra.append({QByteArray("Range"), range});
        const ChunkReply reply = co_await request(path, "GET", std::nullopt, std::nullopt, extra);
        const QByteArray expected = QStringLiteral("bytes %1-%2/%3").arg(start).arg(end).arg(total).toLatin1();
        if (reply.status != 206 || reply.body.size() != end - start + 1 || reply.header("content-range") != expected) {
          throw ApiException(kIncompleteText, 0);
        }
        check();
        QVariantMap argument;
        argument.insert(QStringLiteral("handle"), target);
        argument.insert(QStringLiteral("bytes"), reply.body);
        [[maybe_unused]] const auto written =
            co_await VekoPlatformChannel(kChannel).invokeMethod(QStringLiteral("write"), argument);
        _done += reply.body.size();
        _total = total;
        emit changed();
      }
      check();
    } else {
      if (!_privateDownload) throw ApiException(kDownloadNotReadyText, 0);
      update(kDecryptingText);
      Progress progress = [this](qint64 done, qint64 all) { updateProgress(done, all); };
      co_await _privateDownload(file, target, progress);
      check();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_await ChatFilePicker::closeWrite(target, false);
    co_return true;
  }
  try {
    co_await ChatFilePicker::closeWrite(target, true);
  } catch (...) {
    // The failure of the transfer is the one to report.
  }
  std::rethrow_exception(failure);
}

QCoro::Task<ChunkReply> ChatFileTransfer::request(QString path, QByteArray method, std::optional<QByteArray> bytes,
                                                  std::optional<QJsonObject> data,
                                                  QList<std::pair<QByteArray, QByteArray>> extra) {
  check();
  if (!_client) _client = new QNetworkAccessManager;
  ChunkExchange exchange;
  exchange.manager = _client;
  exchange.request = QNetworkRequest(QUrl(_backend->server() + path));
  const QMap<QByteArray, QByteArray> base = headers();
  for (auto it = base.begin(); it != base.end(); ++it) exchange.request.setRawHeader(it.key(), it.value());
  exchange.request.setRawHeader("Content-Type", bytes ? "application/octet-stream" : "application/json");
  bool ranged = false;
  for (const auto& [name, value] : extra) {
    exchange.request.setRawHeader(name, value);
    if (name.compare("range", Qt::CaseInsensitive) == 0) ranged = true;
  }
  exchange.method = method;
  if (bytes)
    exchange.body = *bytes;
  else if (data)
    exchange.body = QJsonDocument(*data).toJson(QJsonDocument::Compact);
  exchange.timeoutMs = kTimeoutMs;
  exchange.bodyCap = kChunk;
  exchange.onHead = [ranged](const ChunkReply& head) {
    if (ranged && head.status < 400 && (head.status != 206 || !head.contentLength || *head.contentLength > kChunk)) {
      throw ApiException(kNoRangesText, 0);
    }
  };
  exchange.beforePiece = [this] { check(); };
  exchange.onOversized = [] { throw ApiException(kOversizedText, 0); };
  ChunkReply reply;
  try {
    reply = co_await exchangeChunk(std::move(exchange));
  } catch (const ApiException&) {
    throw;
  } catch (...) {
    check();
    throw ApiException(kInterruptedText, 0);
  }
  check();
  if (reply.status < 400) co_return reply;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(reply.body);
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
  const QJsonValue error = document.isObject() ? document.object().value(QLatin1String("error")) : QJsonValue();
  throw ApiException(!decoder.hasError() && error.isString() ? error.toString() : kFailedText, reply.status);
}

QCoro::Task<std::optional<QVariantMap>> ChatFilePicker::pick(std::optional<QJsonObject> save) {
  QVariant reply;
  try {
    if (save) {
      QVariantMap argument;
      argument.insert(QStringLiteral("name"), save->value(QLatin1String("name")).toString());
      argument.insert(QStringLiteral("mime"), save->value(QLatin1String("mime")).toString());
      reply = co_await VekoPlatformChannel(kChannel).invokeMethod(QStringLiteral("pickWrite"), argument);
    } else {
      reply = co_await VekoPlatformChannel(kChannel).invokeMethod(QStringLiteral("pickRead"));
    }
  } catch (const platform::PlatformError& e) {
    throw ApiException(e.message().isEmpty() ? kUnavailableText : e.message(), 0);
  }
  if (!reply.isValid() || reply.isNull()) co_return std::nullopt;
  std::optional<QVariantMap> out = reply.toMap();
  co_return out;
}

QCoro::Task<void> ChatFilePicker::closeRead(QString handle) {
  QVariantMap argument;
  argument.insert(QStringLiteral("handle"), handle);
  [[maybe_unused]] const auto closed =
      co_await VekoPlatformChannel(kChannel).invokeMethod(QStringLiteral("closeRead"), argument);
}

QCoro::Task<void> ChatFilePicker::closeWrite(QString handle, bool discard) {
  QVariantMap argument;
  argument.insert(QStringLiteral("handle"), handle);
  argument.insert(QStringLiteral("discard"), discard);
  [[maybe_unused]] const auto closed =
      co_await VekoPlatformChannel(kChannel).invokeMethod(QStringLiteral("closeWrite"), argument);
}

QCoro::Task<void> discardChatFile(std::shared_ptr<RemoteBackend> backend, QString id, QString basePath,
                                  std::optional<QString> token) {
  try {
    // A backend of its own: the discard may outlive the screen and must not share its connection.
    auto fresh = std::make_shared<RemoteBackend>(backend->server(), token ? token : backend->token());
    // Ids come from the server or a peer; each stays one segment, and dot segments never leave the base.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")) co_return;
    const QString path = basePath + QLatin1Char('/') + encodePathSegment(id);
    for (const int delayMs : kDiscardDelaysMs) {
      if (delayMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
      try {
        [[maybe_unused]] const auto answer = co_await fresh->call(path, QStringLiteral("DELETE"));
        co_return;
      } catch (const ApiException& e) {
        if (e.status() != 409) co_return;
      }
    }
  } catch (...) {
    // Never fails: an object left behind is the server's to expire.
  }
}

}  // namespace veko
