#include "tests/ai/fake_model_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace veko::test {

FakeModelServer::Answer FakeModelServer::text(const QString& content) {
  const QJsonObject reply{
      {"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"role", "assistant"}, {"content", content}}}}}}};
  return {200, QJsonDocument(reply).toJson(QJsonDocument::Compact), {}, false};
}

FakeModelServer::FakeModelServer() : _server(new QTcpServer(this)) {
  _server->listen(QHostAddress::LocalHost, 0);
  connect(_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
      auto buffer = std::make_shared<QByteArray>();
      connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        Request request;
        const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
          const qsizetype colon = lines[i].indexOf(':');
          if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (buffer->size() < headEnd + 4 + length) return;
        request.body = buffer->mid(headEnd + 4, length);
        buffer->clear();
        _requests.append(request);
        _serve(socket);
      });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

FakeModelServer::~FakeModelServer() = default;

QString FakeModelServer::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server->serverPort()); }

int FakeModelServer::held() const {
  int count = 0;
  for (const auto& socket : _held) count += socket && socket->state() == QAbstractSocket::ConnectedState;
  return count;
}

void FakeModelServer::_serve(QTcpSocket* socket) {
  const Answer answer = _queue.isEmpty() ? fallback : _queue.takeFirst();
  if (answer.hold) {
    _held.append(socket);
    connect(socket, &QTcpSocket::disconnected, this, [this] { ++_abortedHeld; });
    return;
  }
  _write(socket, answer);
}

void FakeModelServer::releaseHeld(const Answer& answer) {
  for (const auto& socket : std::exchange(_held, {})) {
    if (socket) {
      disconnect(socket, &QTcpSocket::disconnected, this, nullptr);
      _write(socket, answer);
    }
  }
}

void FakeModelServer::_write(QTcpSocket* socket, const Answer& answer) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  socket->write(head);
  socket->write(answer.body);
  socket->disconnectFromHost();
}

}  // namespace veko::test
