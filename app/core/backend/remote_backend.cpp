// RemoteBackend: the HTTPS client of the server contract.

#include "app/core/backend/api.h"

#include "app/core/base/network_clients.h"
#include "app/core/base/reply_done.h"
#include "app/platform/clock.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <coroutine>

Q_LOGGING_CATEGORY(lcApi, "veko.api")

namespace veko {

namespace {

const QString kImagePathInvalidText = QStringLiteral("图片地址无效");
const QString kImageUnavailableText = QStringLiteral("图片暂时无法加载");
const QString kRequestIncompleteText = QStringLiteral("请求未完成");
const QString kEventsFailedText = QStringLiteral("实时更新连接失败");

struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const {
    if (reply) reply->deleteLater();
  }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

bool isTransportError(QNetworkReply::NetworkError error) {
  // Codes below 200 are connection, TLS and proxy failures; 200 and up describe an HTTP reply.
  return error != QNetworkReply::NoError && static_cast<int>(error) < 200;
}

QByteArray jsonText(const QJsonValue& value) {
  if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
  // A scalar: serialise it as the only element of a list and strip the brackets.
  QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return text.mid(1, text.size() - 2);
}

// The JSON text of a reply body that is strict UTF-8: the body itself without a leading byte order mark
// (which decoding drops), or none when any of it is not UTF-8. The bytes are parsed as they came rather
// than decoded and encoded again, which gives the same text.
std::optional<QByteArray> strictUtf8Json(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  static const QByteArray bom("\xEF\xBB\xBF");
  return bytes.startsWith(bom) ? bytes.mid(bom.size()) : bytes;
}

int timeoutFor(const QString& path, const QString& method) {
  if (path.startsWith(QLatin1String("/ai/"))) return RemoteBackend::kAiTimeoutMs;
  return method == QLatin1String("GET") ? RemoteBackend::kGetTimeoutMs : RemoteBackend::kWriteTimeoutMs;
}

bool validServer(const QString& server) {
  const QUrl url(server, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty();
}

}  // namespace

struct RemoteBackend::Shared {
  QString server;
  std::optional<QString> token;
  Clock* clock = nullptr;
  QNetworkAccessManager* manager = nullptr;  // the shared client; absent until first needed

  QNetworkAccessManager* client() {
    if (!manager) manager = new QNetworkAccessManager;
    return manager;
  }

  // Closes `which` when it is still the shared client: every request on it fails now, and the next
  // request opens a new connection.
  void closeClient(QNetworkAccessManager* which) {
    if (!manager || manager != which) return;
    QNetworkAccessManager* old = manager;
    manager = nullptr;
    for (QNetworkReply* reply : old->findChildren<QNetworkReply*>()) {
      if (!reply->isFinished()) reply->abort();
    }
    retireNetworkClient(old);
  }

  QNetworkRequest request(const QUrl& url) const {
    QNetworkRequest request(url);
    // A 3xx reply is a reply like any other; following it could carry the bearer token elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (token) request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    return request;
  }

  ~Shared() {
    if (manager) closeClient(manager);
  }
};

QString encodePathSegment(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

QString encodeQueryValue(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

RemoteBackend::RemoteBackend(QString server, std::optional<QString> token, Clock* clock)
    : _shared(std::make_shared<Shared>()) {
  while (server.endsWith(QLatin1Char('/'))) server.chop(1);
  _shared->server = server;
  _shared->token = std::move(token);
  _shared->clock = clock ? clock : &Clock::system();
  if (!validServer(server)) throw ApiException(kHttpsOnlyText, 0);
}

RemoteBackend::~RemoteBackend() = default;

QString RemoteBackend::server() const { return _shared->server; }
std::optional<QString> RemoteBackend::token() const { return _shared->token; }
void RemoteBackend::setToken(QString token) { _shared->token = std::move(token); }

void RemoteBackend::close() {
  if (_shared->manager) _shared->closeClient(_shared->manager);
}

namespace {

struct HttpReply {
  int status = 0;
  QByteArray body;
};

// Sends one request on the shared client and waits for the complete reply within `timeoutMs`.
// Transport failures and the time-out throw TransportException; a body past kMaxReplyBytes is cut off
// as it arrives and throws ("服务器响应过大", 0).
QCoro::Task<HttpReply> exchange(std::shared_ptr<RemoteBackend::Shared> shared, QNetworkRequest request,
                                QByteArray method, QByteArray body, int timeoutMs, bool closeOnFailure) {
  QNetworkAccessManager* manager = shared->client();
  ReplyPtr reply(manager->sendCustomRequest(request, method, body));
  QPointer<QNetworkReply> watched(reply.get());
  bool timedOut = false;
  auto timer = shared->clock->singleShot(std::chrono::milliseconds(timeoutMs), [watched, &timedOut] {
    timedOut = true;
    if (watched && !watched->isFinished()) watched->abort();
  });
  // The reply buffers the whole body until it is read: a server that sends without end would otherwise
  // fill the memory. The announced length stops it before the body comes.
  auto oversized = std::make_shared<bool>(false);
  const auto checkSize = [watched, oversized] {
    if (!watched || watched->isFinished() || *oversized) return;
    const QVariant announced = watched->header(QNetworkRequest::ContentLengthHeader);
    if (watched->bytesAvailable() > RemoteBackend::kMaxReplyBytes ||
        (announced.isValid() && announced.toLongLong() > RemoteBackend::kMaxReplyBytes)) {
      *oversized = true;
      watched->abort();
    }
  };
  const QMetaObject::Connection onHead = QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, checkSize);
  const QMetaObject::Connection onData = QObject::connect(reply.get(), &QNetworkReply::readyRead, checkSize);
  ReplyDone done{watched};
  co_await done;
  timer.reset();
  QObject::disconnect(onHead);
  QObject::disconnect(onData);
  if (!watched) reply.release();  // already gone with its client
  if (*oversized) throw ApiException(kReplyTooLargeText, 0);
  if (!watched) throw TransportException(TransportException::Kind::Network, QStringLiteral("connection closed"));
  const QVariant status = watched->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (timedOut || isTransportError(watched->error()) || !status.isValid()) {
    const bool timeout = timedOut;
    const QString detail = timeout ? QStringLiteral("time-out") : watched->errorString();
    if (closeOnFailure) shared->closeClient(manager);
    throw TransportException(timeout ? TransportException::Kind::Timeout : TransportException::Kind::Network, detail);
  }
  co_return HttpReply{status.toInt(), watched->readAll()};
}

QCoro::Task<QJsonObject> callOnce(std::shared_ptr<RemoteBackend::Shared> shared, QString path, QString method,
                                  QJsonValue data) {
  const QUrl url(shared->server + path);
  if (!url.isValid()) throw TransportException(TransportException::Kind::Network, QStringLiteral("invalid URL"));
  QNetworkRequest request = shared->request(url);
  request.setRawHeader("Content-Type", "application/json");
  if (path.startsWith(QLatin1String("/e2ee/"))) request.setRawHeader("X-VEKO-Device-Trust", "1");
  const QByteArray body = data.isUndefined() ? QByteArray() : jsonText(data);
  const HttpReply reply = co_await exchange(shared, request, method.toLatin1(), body, timeoutFor(path, method), true);

  const bool success = reply.status >= 200 && reply.status < 300;
  // A success without content (204) is an empty result, not a broken connection.
  if (success && reply.body.isEmpty()) co_return QJsonObject();
  const std::optional<QByteArray> text = strictUtf8Json(reply.body);
  if (!text) throw TransportException(TransportException::Kind::Malformed, QStringLiteral("body is not UTF-8"));
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(*text, &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
    throw TransportException(TransportException::Kind::Malformed, QStringLiteral("body is not a JSON object"));
  }
  const QJsonObject object = doc.object();
  // Only 2xx is a result: a 1xx or 3xx object is the server's answer that the request did not happen.
  if (success) co_return object;
  const QJsonValue error = object.value(QLatin1String("error"));
  if (error.isString()) throw ApiException(error.toString(), reply.status);
  if (error.isUndefined() || error.isNull()) throw ApiException(kRequestIncompleteText, reply.status);
  throw TransportException(TransportException::Kind::Malformed, QStringLiteral("error member is not a text"));
}

}  // namespace

QCoro::Task<QJsonObject> RemoteBackend::call(QString path, QString method, QJsonValue data) {
  auto shared = _shared;
  try {
    co_return co_await callOnce(shared, std::move(path), std::move(method), std::move(data));
  } catch (const ApiException&) {
    throw;
  } catch (const std::exception& e) {
    qCDebug(lcApi) << "request failed:" << e.what();
  }
  throw ApiException(kConnectionFailedText, 0);
}

QCoro::Task<QByteArray> RemoteBackend::readImage(QString imageId) {
  co_return co_await readProtectedImage(QStringLiteral("/images/") + encodePathSegment(imageId));
}

QCoro::Task<QByteArray> RemoteBackend::readProtectedImage(QString path) {
  static const QRegularExpression allowed(QRegularExpression::anchoredPattern(
      QStringLiteral("/(images/[^/]+|reports/images/[^/]+|reports/[^/]+/post-image|moderation/posts/[^/]+/image)")));
  if (!allowed.match(path).hasMatch()) throw ApiException(kImagePathInvalidText, 0);
  auto shared = _shared;
  const QUrl url(shared->server + path);
  const HttpReply reply = co_await exchange(shared, shared->request(url), "GET", QByteArray(), kImageTimeoutMs, false);
  // The server's word that this computer is locked is the session's to act on, as for any request.
  if (reply.status == 423) throw ApiException(kImageUnavailableText, 423);
  if (reply.status != 200) throw ApiException(kImageUnavailableText, 0);
  co_return reply.body;
}

// ---- the live event stream ----

namespace {

class RemoteEventStream final : public EventStream {
 public:
  RemoteEventStream(QString server, std::optional<QString> token, Clock* clock)
      : _server(std::move(server)), _token(std::move(token)), _clock(clock) {}
  ~RemoteEventStream() override { _stop(); }

  void start() override {
    if (_started) return;
    _started = true;
    _manager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(_server + QStringLiteral("/events"))};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (_token) request.setRawHeader("Authorization", "Bearer " + _token->toUtf8());
    _reply = _manager->get(request);
    _headTimer = _clock->singleShot(std::chrono::milliseconds(RemoteBackend::kEventsHeadTimeoutMs), [this] {
      _fail(std::make_exception_ptr(
          TransportException(TransportException::Kind::Timeout, QStringLiteral("no reply head in time"))));
    });
    connect(_reply, &QNetworkReply::metaDataChanged, this, [this] { _onHead(); });
    connect(_reply, &QNetworkReply::readyRead, this, [this] { _onData(); });
    connect(_reply, &QNetworkReply::finished, this, [this] { _onFinished(); });
  }

  void cancel() override {
    _done = true;
    _stop();
  }

 private:
  // Checks the status once, when the head arrives.
  bool _onHead() {
    if (_headSeen || _done) return !_done;
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return true;
    _headSeen = true;
    _headTimer.reset();
    if (status.toInt() != 200) {
      _fail(std::make_exception_ptr(ApiException(kEventsFailedText, status.toInt())));
      return false;
    }
    return true;
  }

  void _onData() {
    if (_done || !_onHead()) return;
    if (!_headSeen) return;
    // Read everything buffered now; the next readyRead brings more.
    const QByteArray chunk = _reply->readAll();
    const QString text = _decoder.decode(chunk);
    if (_decoder.hasError()) {
      _fail(std::make_exception_ptr(
          TransportException(TransportException::Kind::Malformed, QStringLiteral("event stream is not UTF-8"))));
      return;
    }
    _split(text);
  }

  // Splits at "\n", "\r\n" and "\r"; a "\r" at the end of one chunk may pair with a "\n" of the next.
  void _split(const QString& text) {
    QPointer<RemoteEventStream> alive(this);
    for (const QChar c : text) {
      if (_afterCr) {
        _afterCr = false;
        if (c == QLatin1Char('\n')) continue;
      }
      if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
        _afterCr = c == QLatin1Char('\r');
        const QString line = _line;
        _line.clear();
        emit lineReceived(line);
        if (!alive || _done) return;  // a listener may cancel or destroy the stream
      } else {
        // A line without end would grow in memory for as long as the server sends: past the cap the
        // stream counts as broken, and the listener reconnects as after any other break.
        if (_line.size() >= RemoteBackend::kMaxEventLineChars) {
          _fail(std::make_exception_ptr(
              TransportException(TransportException::Kind::Malformed, QStringLiteral("event line too long"))));
          return;
        }
        _line.append(c);
      }
    }
  }

  void _onFinished() {
    if (_done) return;
    if (!_onHead()) return;
    if (!_headSeen || isTransportError(_reply->error()) || _reply->error() == QNetworkReply::OperationCanceledError) {
      _fail(std::make_exception_ptr(TransportException(TransportException::Kind::Network, _reply->errorString())));
      return;
    }
    _onData();
    if (_done) return;
    // Flush the decoder and the last unterminated line.
    _decoder.decode(QByteArray());
    if (!_line.isEmpty()) {
      const QString line = _line;
      _line.clear();
      QPointer<RemoteEventStream> alive(this);
      emit lineReceived(line);
      if (!alive || _done) return;
    }
    _done = true;
    _stop();
    emit finished(nullptr);
  }

  void _fail(std::exception_ptr error) {
    if (_done) return;
    _done = true;
    _stop();
    emit finished(error);
  }

  // Closes this stream's own client.
  void _stop() {
    _headTimer.reset();
    if (_reply) {
      _reply->disconnect(this);
      if (!_reply->isFinished()) _reply->abort();
      _reply->deleteLater();
      _reply = nullptr;
    }
    if (_manager) {
      retireNetworkClient(std::exchange(_manager, nullptr));
    }
  }

  QString _server;
  std::optional<QString> _token;
  Clock* _clock;
  QNetworkAccessManager* _manager = nullptr;
  QNetworkReply* _reply = nullptr;
  std::unique_ptr<TimerHandle> _headTimer;
  QStringDecoder _decoder{QStringDecoder::Utf8};
  QString _line;
  bool _afterCr = false;
  bool _started = false;
  bool _headSeen = false;
  bool _done = false;
};

}  // namespace

std::unique_ptr<EventStream> RemoteBackend::events() {
  return std::make_unique<RemoteEventStream>(_shared->server, _shared->token, _shared->clock);
}

}  // namespace veko
