#pragma once
// The loopback HTTPS server of the tests: a QSslServer on 127.0.0.1 with a certificate issued at test
// time by a throwaway CA, which the process trusts once. Tests script routes (method + path -> status,
// headers, body, optional delay, or a reply held open until the test answers it), read the request
// log with headers and bodies, and drive the /events stream line by line or byte by byte.
//
// Later areas extend it by adding routes or handlers; nothing here knows the server's API.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSslServer;
class QTcpSocket;

namespace veko::test {

struct TestRequest {
  QByteArray method;
  QByteArray target;                      // request target as sent: path and query, still percent-encoded
  QHash<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;

  QString path() const;   // the path component, as sent
  QString query() const;  // the query without "?", as sent
  bool hasHeader(const QByteArray& name) const { return headers.contains(name.toLower()); }
  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
  QJsonObject json() const;  // the body as a JSON object (empty when it is not one)
};

struct TestResponse {
  int status = 200;
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  int delayMs = 0;              // real time before the reply is written
  bool hold = false;            // keep the request open until answerHeld()
  bool dropConnection = false;  // close the connection without a reply
  bool stream = false;          // a chunked body the test writes later (sendChunk, endChunks)

  static TestResponse json(const QJsonObject& object, int status = 200);
  static TestResponse raw(int status, QByteArray body, QByteArray contentType = "application/json");
  static TestResponse held();
  static TestResponse dropped();
  // A 200 head with a chunked body that stays open; `body`, when given, is the first chunk.
  static TestResponse streamed(QByteArray contentType, QByteArray body = QByteArray());
};

class TestServer;

// The /events endpoint. By default every connection gets a 200 head with a chunked body that stays
// open; the test then writes lines or raw chunks to the newest connection.
class EventsStream : public QObject {
  Q_OBJECT
 public:
  // Replies to later connections with this status and body instead of a stream (200 = stream).
  void setStatus(int status, QByteArray body = QByteArray());
  // While held, new connections get no reply head until releaseHead().
  void holdHead(bool hold);
  void releaseHead();

  int connections() const { return _connections; }
  // Waits until `count` connections have been made and the newest one has its head.
  bool waitForConnection(int count = 1, int timeoutMs = 5000);
  // Writes "line\n" as one chunk to the newest open stream.
  void sendLine(const QString& line);
  // Writes exactly these bytes as one chunk (to split lines or characters across chunks).
  void sendRaw(const QByteArray& bytes);
  // Ends the body properly.
  void end();
  // Closes the connection without ending the body.
  void drop();

 private:
  friend class TestServer;
  void _serve(QTcpSocket* socket);
  void _writeHead(QTcpSocket* socket);

  int _status = 200;
  QByteArray _errorBody;
  bool _holdHead = false;
  int _connections = 0;
  QList<QPointer<QTcpSocket>> _waitingHead;
  QPointer<QTcpSocket> _current;
  bool _headSent = false;
};

class TestServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  explicit TestServer(QObject* parent = nullptr);
  ~TestServer() override;

  // "https://127.0.0.1:<port>"
  QString url() const;
  quint16 port() const;

  // Answers `method` on `path` (the path component, compared as sent; a trailing "*" matches any
  // path with that prefix). A later route for the same method and path replaces the earlier one.
  // Unrouted requests get 404 {"error":"no route"}.
  void route(const QByteArray& method, const QString& path, TestResponse response);
  void route(const QByteArray& method, const QString& path, Handler handler);
  void clearRoutes();

  // Every request received, in order (the /events requests included).
  const QList<TestRequest>& requests() const { return _requests; }
  // Bodies longer than this are left out of the log (handlers still get them whole): a bench moving many
  // megabytes would otherwise keep every one of them in memory.
  void setLoggedBodyLimit(qsizetype bytes) { _loggedBodyLimit = bytes; }
  int count(const QByteArray& method, const QString& path) const;
  std::optional<TestRequest> last(const QByteArray& method, const QString& path) const;
  // Spins the event loop until `count` requests of method + path have arrived.
  bool waitForRequest(const QByteArray& method, const QString& path, int count = 1, int timeoutMs = 5000);

  // Requests held open by a TestResponse::held() route.
  int heldCount() const;
  // Answers the oldest held request of `path`; false when there is none.
  bool answerHeld(const QString& path, TestResponse response);

  EventsStream* eventsStream() { return &_events; }

  // Writes one chunk to the newest streamed reply of `path`; false when none is open.
  bool sendChunk(const QString& path, const QByteArray& bytes);
  // Ends the newest streamed reply of `path` properly, or closes its connection without an end.
  bool endChunks(const QString& path, bool drop = false);

  // TLS connections accepted so far.
  int connectionCount() const { return _connectionCount; }
  // The time spent answering requests (the routes' handlers, writing and sending the replies), in ns:
  // the server's share of a round trip, which a bench can set apart from the client's.
  qint64 answeringNanoseconds() const { return _answeringNs; }

  // Makes the test CA the only trusted root of the process. Idempotent; the constructor calls it.
  static void trustTestCertificates();

 private:
  struct Connection;
  struct Held {
    QPointer<QTcpSocket> socket;
    TestRequest request;
  };
  void _accept();
  void _process(const std::shared_ptr<Connection>& connection);
  void _respond(const std::shared_ptr<Connection>& connection, const TestRequest& request, TestResponse response);
  void _write(const std::shared_ptr<Connection>& connection, const TestResponse& response);
  TestResponse _answer(const TestRequest& request) const;

  QSslServer* _server;
  QList<std::pair<std::pair<QByteArray, QString>, Handler>> _routes;
  QList<TestRequest> _requests;
  QList<Held> _held;
  QList<std::pair<QString, std::shared_ptr<Connection>>> _streams;
  QList<std::shared_ptr<Connection>> _connections;
  EventsStream _events;
  int _connectionCount = 0;
  qint64 _answeringNs = 0;
  qsizetype _loggedBodyLimit = -1;
};

}  // namespace veko::test
