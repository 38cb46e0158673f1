#pragma once
// The server contract every service goes through: ApiException, rows, Backend and its event stream.
// RemoteBackend (HTTPS) and DemoBackend (offline) both answer it.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace veko {

// The error of every service call: a user-facing (Chinese) message, which is also its text form, and
// the HTTP status of a refused request, or 0 for a local refusal or a transport failure.
class ApiException : public std::exception {
 public:
  explicit ApiException(QString message, int status = 0)
      : _message(std::move(message)), _status(status), _utf8(_message.toUtf8()) {}
  const QString& message() const noexcept { return _message; }
  int status() const noexcept { return _status; }
  const char* what() const noexcept override { return _utf8.constData(); }

 private:
  QString _message;
  int _status;
  QByteArray _utf8;
};

// A request that never got a usable HTTP reply: refused connection, TLS failure, reset, time-out, or a
// body that is not strict UTF-8. The backend client maps it to its own texts where the contract says so
// and passes it on unchanged elsewhere (event stream, protected images).
class TransportException : public std::runtime_error {
 public:
  enum class Kind { Network, Timeout, Malformed };
  TransportException(Kind kind, const QString& detail) : std::runtime_error(detail.toStdString()), _kind(kind) {}
  Kind kind() const noexcept { return _kind; }

 private:
  Kind _kind;
};

// A text from a UTF-8 literal. Coroutines use it instead of QStringLiteral or QString::fromUtf8 on a
// literal: g++ 12 fails on array temporaries inside a coroutine ("array used as initializer").
// g++ 12 destroys a closure or brace-built aggregate written inside a co_await expression twice, thrown
// or not; name it first (`auto t = f(); co_await t;`). A plain `co_await call(...)` is safe, even when it throws.
// QCoro 0.8 `co_return x;` moves from any non-const lvalue: a member, static or referenced value comes back
// empty afterwards. Return a local copy (`QJsonObject copy = _member; co_return copy;`); locals may move.
inline QString utf8Text(const char* utf8) { return QString::fromUtf8(utf8); }

// Lowercase hex SHA-256 of the text's UTF-8 bytes: how a token is named where it must not be stored.
QString sha256Hex(const QString& text);

// Every id or value placed into a request path or query goes through these, so that an id from the
// server or a peer ("a/../b", "x?y", "%2F") stays one path segment or one query value.
QString encodePathSegment(const QString& value);
QString encodeQueryValue(const QString& value);

// Fresh, unaliased copies of the maps of a JSON list. Undefined/null gives an empty list; a value that
// is not a list, or an element that is not an object, throws std::invalid_argument.
QList<QJsonObject> rows(const QJsonValue& value);

// The line stream of the live event stream. Nothing is sent before start(); every line of the body
// arrives through lineReceived, empty lines included, terminators stripped. `finished` fires exactly
// once: with a null pointer when the body ended, else with the failure (an ApiException for a refused
// status, the transport error unchanged otherwise). cancel() ends it without `finished`.
class EventStream : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void start() = 0;
  virtual void cancel() = 0;

 signals:
  void lineReceived(const QString& line);
  void finished(std::exception_ptr error);
};

// The contract of a server. Implementations hold no state that callers see.
class Backend {
 public:
  virtual ~Backend() = default;
  // `path` begins with "/" and may carry a query. `data` undefined = no body.
  virtual QCoro::Task<QJsonObject> call(QString path, QString method = QStringLiteral("GET"),
                                        QJsonValue data = QJsonValue(QJsonValue::Undefined)) = 0;
  virtual std::unique_ptr<EventStream> events() = 0;
  virtual QCoro::Task<QByteArray> readImage(QString imageId) = 0;
  // Forget pooled connections; the backend stays usable.
  virtual void close() {}
  virtual bool isDemo() const { return false; }
};

class Clock;

// The HTTPS client of one server and one optional bearer token. Cheap to make; the session makes one
// per signed-in account. Requests keep their own reference to the shared state, so a request still in
// flight when the backend is destroyed ends normally.
class RemoteBackend final : public Backend {
 public:
  static constexpr int kGetTimeoutMs = 12000;
  static constexpr int kWriteTimeoutMs = 25000;
  static constexpr int kAiTimeoutMs = 70000;
  static constexpr int kImageTimeoutMs = 30000;
  static constexpr int kEventsHeadTimeoutMs = 12000;
  // Ceiling of one reply body (JSON or image). The largest legitimate reply is a recovery backup, whose
  // ciphertext may be 22,369,624 characters.
  static constexpr qint64 kMaxReplyBytes = 33'554'432;
  // The longest line the live event stream may send.
  static constexpr qsizetype kMaxEventLineChars = 1'048'576;

  // Throws ApiException("正式安装包仅支持 HTTPS 服务地址", 0) unless `server` is an https URL with a host
  // and no user info. `clock` (default: the system clock) drives every time-out.
  explicit RemoteBackend(QString server, std::optional<QString> token = std::nullopt, Clock* clock = nullptr);
  ~RemoteBackend() override;

  // The base URL without a trailing "/".
  QString server() const;
  std::optional<QString> token() const;
  // Gives the backend the token of an accepted sign-in; later requests send it as bearer.
  void setToken(QString token);

  QCoro::Task<QJsonObject> call(QString path, QString method = QStringLiteral("GET"),
                                QJsonValue data = QJsonValue(QJsonValue::Undefined)) override;
  std::unique_ptr<EventStream> events() override;
  QCoro::Task<QByteArray> readImage(QString imageId) override;
  // Reads one of the server's protected image paths (stored, report and moderation images).
  QCoro::Task<QByteArray> readProtectedImage(QString path);
  void close() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> _shared;
};

// The texts of the client's failures, shared with the callers that compare against them.
inline const QString kConnectionFailedText = QStringLiteral("无法连接服务。请检查服务是否启动，以及服务地址是否正确。");
inline const QString kHttpsOnlyText = QStringLiteral("正式安装包仅支持 HTTPS 服务地址");
inline const QString kReplyTooLargeText = QStringLiteral("服务器响应过大");

}  // namespace veko
