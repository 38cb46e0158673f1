#pragma once
// The server contract every service goes through: ApiException, rows, Backend and its event stream.
// RemoteBackend (HTTPS) and DemoBackend (offline) both answer it.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QCoro/QCoroTask>
#include <exception>
#include <memory>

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

}  // namespace veko
