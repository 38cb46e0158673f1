#pragma once
// A stand-in for a model provider's chat completions service: plain HTTP on 127.0.0.1, one scripted
// answer after another, every request kept with its headers and body. Answers may be held open until
// the test releases them, or be of any size.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace veko::test {

class FakeModelServer : public QObject {
  Q_OBJECT
 public:
  struct Request {
    QByteArray method, target;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
  };
  struct Answer {
    int status = 200;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool hold = false;
  };
  // A 200 answer whose first choice says `content`.
  static Answer text(const QString& content);

  FakeModelServer();
  ~FakeModelServer() override;

  // "http://127.0.0.1:<port>"
  QString url() const;
  // Answers the next requests in order; when none is queued, `fallback` answers.
  void enqueue(Answer answer) { _queue.append(std::move(answer)); }
  Answer fallback = text("ok");

  const QList<Request>& requests() const { return _requests; }
  // Connections whose held answer was never written and that the client closed.
  int abortedHeld() const { return _abortedHeld; }
  int held() const;
  void releaseHeld(const Answer& answer);

 private:
  void _serve(QTcpSocket* socket);
  void _write(QTcpSocket* socket, const Answer& answer);

  QTcpServer* _server;
  QList<Answer> _queue;
  QList<Request> _requests;
  QList<QPointer<QTcpSocket>> _held;
  int _abortedHeld = 0;
};

}  // namespace veko::test
