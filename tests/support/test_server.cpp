/*
 * Runs a scripted HTTPS/1.1 server on loopback, inside the test's own process and event loop.
 * Accepted sockets feed a per-connection buffer; complete requests are cut from it in order,
 * logged, matched against the routes and answered, while /events connections leave this path for
 * the event stream. One reply at a time is open on a connection: a held, delayed or chunked reply
 * marks it busy, and finishing that reply resumes parsing of what queued up behind it. Sockets are
 * watched through guarded pointers, since a client may hang up while its reply is pending. The
 * certificates are made on first use and shared by the servers of the process.
 */
#include "tests/support/test_server.h"

#include "tests/support/manual_clock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace veko::test {

namespace {

// The CA becomes the trusted root of the process; the server certificate and its key are what each
// listener presents.
struct Certificates {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey key;
};

// OpenSSL's objects, freed however a step below leaves.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* value) : p(value) {
    // Throwing here means the object was never constructed, so the destructor does not run and
    // Free is not called on null.
    if (!p) throw std::runtime_error("test certificates: OpenSSL failed");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

// Adds the time of a step of the server (taking a request's bytes in, answering it, sending the reply) to
// its total, once however the steps nest: a read runs the requests it completes, a reply runs the
// connection's next request. Decrypting what arrives happens inside Qt before the server hears of it.
class AnsweringClock {
 public:
  explicit AnsweringClock(qint64& total) : _total(total) {
    // The outermost clock alone starts its timer. A read nests three deep: the readyRead handler
    // takes the depth from 0 to 1, _process to 2 and _write to 3, and the time is added once, when
    // the depth is back at 0.
    if (_depth++ == 0) _timer.start();
  }
  ~AnsweringClock() {
    if (--_depth == 0) _total += _timer.nsecsElapsed();
  }
  AnsweringClock(const AnsweringClock&) = delete;
  AnsweringClock& operator=(const AnsweringClock&) = delete;

 private:
  // Shared by the clocks of one thread, whichever server they belong to: a step nested inside
  // another server's step is counted in the outer one's total.
  static thread_local int _depth;
  qint64& _total;
  QElapsedTimer _timer;
};
thread_local int AnsweringClock::_depth = 0;

// OpenSSL reports failure as 0 or a negative number, depending on the function. Calls that return
// a pointer are turned into 1 or 0 before they get here.
void check(int ok) {
  if (ok <= 0) throw std::runtime_error("test certificates: OpenSSL failed");
}

// A P-256 certificate for three days. The extensions are written as in an OpenSSL configuration file;
// the subject's key identifier goes first, so that a certificate can name itself as its authority.
void makeCertificate(X509* cert, EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     const std::vector<std::pair<int, const char*>>& extensions) {
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  check(X509_set_version(cert, 2));
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial));
  check(X509_gmtime_adj(X509_getm_notBefore(cert), 0) ? 1 : 0);
  // 3 * 24 * 60 * 60 = 259200 seconds from now; the start above is now itself.
  check(X509_gmtime_adj(X509_getm_notAfter(cert), 3L * 24 * 60 * 60) ? 1 : 0);
  check(X509_set_pubkey(cert, key));
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0));
  // Without an issuer the certificate is its own. Its subject name has to be filled in before
  // this, or the copied issuer name would be empty.
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert)));
  X509V3_CTX context;
  // The context is where "hash" finds the subject's public key and "keyid" finds the issuer's key
  // identifier. For a self-signed certificate both are `cert`, which is why the order of the
  // extensions matters.
  X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("test certificates: bad extension");
    // X509_add_ext stores a copy, so this extension is freed in either case, and the result is
    // checked after that so that a throw does not leak it.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    check(added);
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the comparison.
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0 ? 1 : 0);
}

// Collects what `write` produces in a memory BIO. The BIO owns those bytes and is freed on return,
// so they are copied into the result first.
QByteArray pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(write(bio.p));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.p, &data);
  return QByteArray(data, int(size));
}

// A CA and a server certificate for IP 127.0.0.1, made once per process, in the process: every test that
// starts a server is a process of its own, and three runs of the openssl program each were a tenth of the
// suite's time.
const Certificates& certificates() {
  // A local static is initialised once, even with several threads calling. If the lambda throws,
  // it stays uninitialised and the next call tries again.
  static const Certificates made = [] {
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    Cert ca(X509_new());
    // A null issuer and a null issuer key make this certificate self-signed.
    makeCertificate(ca.p, caKey.p, "Veko Test CA", nullptr, nullptr, 1,
                    {{NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"},
                     {NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    Cert server(X509_new());
    makeCertificate(server.p, serverKey.p, "127.0.0.1", ca.p, caKey.p, 2,
                    {{NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"},
                     {NID_subject_alt_name, "IP:127.0.0.1,DNS:fixture.veko.test"},
                     {NID_basic_constraints, "CA:FALSE"},
                     {NID_ext_key_usage, "serverAuth"}});
    Certificates c;
    c.ca = QSslCertificate(pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.p); }));
    c.server = QSslCertificate(pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.p); }));
    c.key = QSslKey(pem([&](BIO* bio) {
                      return PEM_write_bio_PrivateKey(bio, serverKey.p, nullptr, nullptr, 0, nullptr, nullptr);
                    }),
                    QSsl::Ec);
    // Qt does not throw on PEM it cannot read; it returns null objects, which would otherwise
    // surface much later as a failed handshake.
    if (c.ca.isNull() || c.server.isNull() || c.key.isNull()) throw std::runtime_error("test certificates unreadable");
    return c;
  }();
  return made;
}

// The phrase is for human readers of the traffic; HTTP clients go by the number, so a status not
// listed here works as well.
QByteArray reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 423:
      return "Locked";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Linux holds back the ACK of a lone segment for up to 40 ms while it waits for a reply to carry it, and
// the client holds back the last small segment of a request body until its earlier data is acknowledged:
// every upload would wait out that timer. A server on the other side of a real network pays it in its
// own time; here it would be charged to the client, on the same machine.
void acknowledgeAtOnce(QTcpSocket* socket) {
  const int one = 1;
  ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

}  // namespace

// ---- request and response ----

QString TestRequest::path() const {
  // "/a/b?x=1" gives "/a/b". Percent escapes stay as they were sent, so routes have to be written
  // in the same form.
  const int q = target.indexOf('?');
  return QString::fromLatin1(q < 0 ? target : target.left(q));
}

QString TestRequest::query() const {
  const int q = target.indexOf('?');
  // The first "?" splits the target: "/a?b=c?d" gives "b=c?d".
  return q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
}

QJsonObject TestRequest::json() const { return QJsonDocument::fromJson(body).object(); }

TestResponse TestResponse::json(const QJsonObject& object, int status) {
  return raw(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

TestResponse TestResponse::raw(int status, QByteArray body, QByteArray contentType) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  // An empty content type leaves the header out, for replies that carry no body.
  if (!contentType.isEmpty()) r.headers.append({"Content-Type", contentType});
  return r;
}

// The other fields do not matter here: the reply that is finally sent is the one passed to
// answerHeld().
TestResponse TestResponse::held() {
  TestResponse r;
  r.hold = true;
  return r;
}

TestResponse TestResponse::streamed(QByteArray contentType, QByteArray body) {
  TestResponse r = raw(200, std::move(body), std::move(contentType));
  r.stream = true;
  return r;
}

TestResponse TestResponse::dropped() {
  TestResponse r;
  r.dropConnection = true;
  return r;
}

// ---- server ----

struct TestServer::Connection {
  // Becomes null once the socket is deleted after a disconnect. Timers, streams and signal
  // handlers share the Connection and can outlive the socket, so they check this before use.
  QPointer<QTcpSocket> socket;
  // Bytes received but not yet used up by a complete request; it may hold part of one request or
  // several in a row.
  QByteArray buffer;
  bool busy = false;    // a held or delayed reply is pending; later requests wait behind it
  bool events = false;  // handed to the event stream
};

void TestServer::trustTestCertificates() {
  static bool done = false;
  if (done) return;
  done = true;
  // Connections that already exist are not affected by a new default, so a client that connects
  // before any server is made needs this called first.
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setCaCertificates({certificates().ca});
  QSslConfiguration::setDefaultConfiguration(configuration);
}

TestServer::TestServer(QObject* parent) : QObject(parent), _server(new QSslServer(this)) {
  trustTestCertificates();
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificate(certificates().server);
  configuration.setPrivateKey(certificates().key);
  // Clients are not asked for a certificate of their own.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  _server->setSslConfiguration(configuration);
  // QSslServer queues a socket after its TLS handshake, and this signal follows the queueing, so
  // _accept finds connections that are ready for HTTP.
  connect(_server, &QTcpServer::pendingConnectionAvailable, this, &TestServer::_accept);
  // Port 0 lets the system pick a free port, so that test programs can run side by side; port()
  // tells which one it was.
  if (!_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0)) {
    throw std::runtime_error("test server cannot listen on 127.0.0.1");
  }
}

TestServer::~TestServer() {
  for (const auto& connection : _connections) {
    if (connection->socket) connection->socket->abort();
  }
}

QString TestServer::url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port()); }
quint16 TestServer::port() const { return _server->serverPort(); }

// The handler keeps its own copy of the response and returns a fresh copy for each request.
void TestServer::route(const QByteArray& method, const QString& path, TestResponse response) {
  route(method, path, [response](const TestRequest&) { return response; });
}

void TestServer::route(const QByteArray& method, const QString& path, Handler handler) {
  // A replaced route keeps its place in the list, which counts because _answer takes the first
  // match.
  for (auto& entry : _routes) {
    if (entry.first.first == method && entry.first.second == path) {
      entry.second = std::move(handler);
      return;
    }
  }
  _routes.append({{method, path}, std::move(handler)});
}

void TestServer::clearRoutes() { _routes.clear(); }

// The query is ignored and the path is compared exactly: a trailing "*" has no special meaning
// here, unlike in route().
int TestServer::count(const QByteArray& method, const QString& path) const {
  int n = 0;
  for (const auto& r : _requests) n += (r.method == method && r.path() == path) ? 1 : 0;
  return n;
}

// Returns a copy, which stays valid while the log grows. Its body is empty if it was over the
// logged body limit.
std::optional<TestRequest> TestServer::last(const QByteArray& method, const QString& path) const {
  for (auto it = _requests.crbegin(); it != _requests.crend(); ++it) {
    if (it->method == method && it->path() == path) return *it;
  }
  return std::nullopt;
}

// `n` is a total since the server started, not a number of new requests: after two requests have
// arrived, waiting for one more takes n = 3.
bool TestServer::waitForRequest(const QByteArray& method, const QString& path, int n, int timeoutMs) {
  return waitUntil([&] { return count(method, path) >= n; }, timeoutMs);
}

int TestServer::heldCount() const {
  int n = 0;
  // An entry whose client has hung up remains in the list but is not counted.
  for (const auto& h : _held) n += h.socket ? 1 : 0;
  return n;
}

bool TestServer::answerHeld(const QString& path, TestResponse response) {
  for (int i = 0; i < _held.size(); ++i) {
    if (_held[i].request.path() != path) continue;
    // Taken out before replying, because _respond goes on to the connection's next request, which
    // may append to _held itself.
    Held held = _held.takeAt(i);
    for (const auto& connection : _connections) {
      if (connection->socket && connection->socket == held.socket) {
        response.hold = false;
        // _respond looks at neither `hold` nor `delayMs`, so the reply goes out at once.
        _respond(connection, held.request, response);
        return true;
      }
    }
    // The client hung up while it waited: the entry is used up and nothing is sent.
    return false;
  }
  return false;
}

void TestServer::_accept() {
  // One signal may find several connections queued, so the queue is drained.
  while (_server->hasPendingConnections()) {
    QTcpSocket* socket = _server->nextPendingConnection();
    if (!socket) break;
    ++_connectionCount;
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    _connections.append(connection);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    acknowledgeAtOnce(socket);
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
      if (!connection->socket) return;
      const AnsweringClock clock(_answeringNs);
      acknowledgeAtOnce(connection->socket);  // the kernel drops back to delayed ACKs after a while
      connection->buffer += connection->socket->readAll();
      _process(connection);
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Data decrypted before readyRead was connected raises no further signal for this handler, so
    // it is picked up here. Without this, a request that came right behind the handshake could
    // wait forever.
    connection->buffer += socket->readAll();
    _process(connection);
  }
}

TestResponse TestServer::_answer(const TestRequest& request) const {
  const QString path = request.path();
  for (const auto& entry : _routes) {
    if (entry.first.first != request.method) continue;
    const QString& pattern = entry.first.second;
    const bool match = pattern.endsWith(QLatin1Char('*')) ? path.startsWith(pattern.chopped(1)) : path == pattern;
    if (match) return entry.second(request);
  }
  return TestResponse::json({{QStringLiteral("error"), QStringLiteral("no route")}}, 404);
}

// Called when bytes arrive and again when a reply is finished. It cuts complete requests off the
// front of the buffer until it meets an incomplete one, a reply that stays open, the event stream
// or a closed socket. Incomplete data stays untouched and its head is parsed again at the next
// call.
void TestServer::_process(const std::shared_ptr<Connection>& connection) {
  const AnsweringClock clock(_answeringNs);
  while (!connection->busy && !connection->events && connection->socket) {
    const int headEnd = connection->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    // Splitting at "\n" leaves a "\r" on the lines, which the trimming below removes. value()
    // returns an empty string for a missing part, so a malformed request line does not read out of
    // range.
    const QList<QByteArray> lines = connection->buffer.left(headEnd).split('\n');
    TestRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const int colon = lines[i].indexOf(':');
      if (colon < 0) continue;
      request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const int length = request.headers.value("content-length", "0").toInt();
    // With 100 bytes before the blank line and a content length of 20, the request ends at 100 + 4
    // + 20 = 124; a buffer of 110 bytes has to wait for more.
    const qsizetype end = headEnd + 4 + length;
    if (connection->buffer.size() < end) {
      // Room for the whole body at once: growing the buffer piece by piece reallocates it.
      if (connection->buffer.capacity() < end) connection->buffer.reserve(end);
      return;
    }
    if (connection->buffer.size() == end) {
      // The usual case: the buffer holds this request alone, and becomes its body without a copy.
      request.body = std::exchange(connection->buffer, QByteArray());
      request.body.remove(0, headEnd + 4);
    } else {
      request.body = connection->buffer.mid(headEnd + 4, length);
      // What remains is the start of the next request, which the loop or a later call takes up.
      connection->buffer.remove(0, end);
    }
    _requests.append(request);
    // Clears the body in the log's copy; `request`, which goes to the handler, keeps its own.
    if (_loggedBodyLimit >= 0 && request.body.size() > _loggedBodyLimit) _requests.last().body.clear();

    if (request.method == "GET" && request.path() == QLatin1String("/events")) {
      // Set for good: this connection is not parsed for requests again, and routes registered for
      // GET /events are not consulted.
      connection->events = true;
      _events._serve(connection->socket);
      return;
    }
    TestResponse response = _answer(request);
    if (response.hold) {
      connection->busy = true;
      _held.append({connection->socket, request});
      return;
    }
    if (response.delayMs > 0) {
      // Keeps requests that arrive during the delay from being answered ahead of this one.
      connection->busy = true;
      // With the server as context, the timer does not fire after the server is destroyed. The
      // captured connection outlives its socket, and _respond checks for that.
      QTimer::singleShot(response.delayMs, this,
                         [this, connection, request, response] { _respond(connection, request, response); });
      return;
    }
    _respond(connection, request, response);
  }
}

void TestServer::_respond(const std::shared_ptr<Connection>& connection, const TestRequest& request,
                          TestResponse response) {
  if (!connection->socket) return;
  if (response.dropConnection) {
    connection->socket->abort();
    return;
  }
  if (response.stream) {
    QByteArray out = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    connection->socket->write(out);
    // The connection stays busy until endChunks(); otherwise the reply to a following request
    // would land in the middle of this body.
    connection->busy = true;
    // Registered before the first chunk is sent, since sendChunk finds the stream through this
    // list, newest first.
    _streams.append({request.path(), connection});
    if (!response.body.isEmpty()) sendChunk(request.path(), response.body);
    return;
  }
  _write(connection, response);
  // Cleared before _process, whose loop does not run on a busy connection. This is how requests
  // waiting behind a held or delayed reply get their turn.
  connection->busy = false;
  _process(connection);
}

void TestServer::_write(const std::shared_ptr<Connection>& connection, const TestResponse& response) {
  const AnsweringClock clock(_answeringNs);
  QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // HTTP gives 204 and 304 no body. Other replies state a length even when it is 0, since the
  // connection stays open and the client could not tell where the body ends.
  if (response.status != 204 && response.status != 304) {
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
  }
  out += "Connection: keep-alive\r\n\r\n";
  connection->socket->write(out);
  // The body on its own: appending it to the head would copy it.
  if (response.status != 204 && response.status != 304) connection->socket->write(response.body);
  // Out now, as a server would send it, not after another turn of the event loop.
  connection->socket->flush();
}

bool TestServer::sendChunk(const QString& path, const QByteArray& bytes) {
  for (auto it = _streams.crbegin(); it != _streams.crend(); ++it) {
    if (it->first != path || !it->second->socket) continue;
    if (bytes.isEmpty()) return true;  // an empty chunk would end the body
    // The chunk size is written in hexadecimal: 26 bytes are announced as "1a".
    it->second->socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
    it->second->socket->flush();
    return true;
  }
  return false;
}

bool TestServer::endChunks(const QString& path, bool drop) {
  for (qsizetype i = _streams.size() - 1; i >= 0; --i) {
    if (_streams[i].first != path || !_streams[i].second->socket) continue;
    // Removed from the list before anything else: the stream must not be found again, and _process
    // below may append a new one.
    const std::shared_ptr<Connection> connection = _streams.takeAt(i).second;
    if (drop) {
      // Without the closing zero chunk the client sees a body that was cut off.
      connection->socket->abort();
      return true;
    }
    connection->socket->write("0\r\n\r\n");
    connection->socket->flush();
    // The body is complete, so the connection can serve the requests that queued up during the
    // stream.
    connection->busy = false;
    _process(connection);
    return true;
  }
  return false;
}

// ---- event stream ----

void EventsStream::setStatus(int status, QByteArray body) {
  // Read when a head is written, not when the connection is made: connections held back by
  // holdHead() get the status in force at their release.
  _status = status;
  _errorBody = std::move(body);
}

void EventsStream::holdHead(bool hold) { _holdHead = hold; }

void EventsStream::releaseHead() {
  _holdHead = false;
  // Heads are written in order of arrival, so with status 200 the newest connection still open
  // ends up as the current stream.
  const auto waiting = std::exchange(_waitingHead, {});
  for (const auto& socket : waiting) {
    if (socket) _writeHead(socket);
  }
}

void EventsStream::_serve(QTcpSocket* socket) {
  ++_connections;
  if (_holdHead) {
    // An older stream must not pass for this connection: until releaseHead(), waitForConnection
    // keeps waiting and the sends do nothing.
    _current = nullptr;
    _waitingHead.append(socket);
    return;
  }
  _writeHead(socket);
}

void EventsStream::_writeHead(QTcpSocket* socket) {
  if (_status != 200) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(_status) +
                     " Status\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     QByteArray::number(_errorBody.size()) + "\r\nConnection: close\r\n\r\n" + _errorBody;
    socket->write(out);
    // Closes after the pending bytes are written, as the "Connection: close" header announced.
    socket->disconnectFromHost();
    return;
  }
  socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n");
  _current = socket;
  _headSent = true;
}

bool EventsStream::waitForConnection(int count, int timeoutMs) {
  // The count runs from the server's start, so a test of one reconnect waits for 2. With an error
  // status there is no stream to wait for, and the count alone decides.
  return waitUntil([&] { return _connections >= count && (_status != 200 || (_current && _headSent)); }, timeoutMs);
}

void EventsStream::sendLine(const QString& line) { sendRaw(line.toUtf8() + '\n'); }

void EventsStream::sendRaw(const QByteArray& bytes) {
  // Without an open stream the bytes are dropped silently. An empty chunk would end the body,
  // which is left to end().
  if (!_current || bytes.isEmpty()) return;
  _current->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
  _current->flush();
}

void EventsStream::end() {
  if (!_current) return;
  _current->write("0\r\n\r\n");
  _current->flush();
  _current->disconnectFromHost();
  // Forgotten right away, so that a later send or a second end() does nothing while the socket is
  // still closing.
  _current = nullptr;
}

void EventsStream::drop() {
  if (!_current) return;
  _current->abort();
  _current = nullptr;
}

}  // namespace veko::test
