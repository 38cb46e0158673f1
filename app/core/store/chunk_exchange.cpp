#include "app/core/store/chunk_exchange.h"

#include "app/core/backend/api.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <exception>

namespace veko {

namespace {

// Everything the reply's signals touch lives here, so that the coroutine frame is never reached from a
// signal after it has gone.
struct Exchange {
  ChunkExchange setup;
  ChunkReply reply;
  QPointer<QNetworkReply> network;
  QTimer idle;
  std::exception_ptr failure;
  bool headSeen = false;
  bool timedOut = false;
  bool done = false;
  std::coroutine_handle<> waiting;

  void stop(std::exception_ptr why) {
    if (!failure) failure = std::move(why);
    if (network && !network->isFinished()) network->abort();
  }

  void readHead() {
    if (headSeen || !network) return;
    const QVariant status = network->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    headSeen = true;
    reply.status = status.toInt();
    const QVariant length = network->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) reply.contentLength = length.toLongLong();
    for (const auto& [name, value] : network->rawHeaderPairs()) reply.headers.append({name.toLower(), value});
    if (setup.onHead) {
      try {
        setup.onHead(reply);
      } catch (...) {
        stop(std::current_exception());
        return;
      }
    }
    // The whole announced body in one block (never past the cap): grown piece by piece it is reallocated
    // several times on its way to a megabyte.
    if (reply.contentLength && *reply.contentLength > 0)
      reply.body.reserve(std::min(*reply.contentLength, setup.bodyCap));
  }

  void readPiece() {
    if (failure || !network) return;
    readHead();
    if (failure) return;
    idle.start();
    try {
      if (setup.beforePiece) setup.beforePiece();
      const qint64 available = network->bytesAvailable();
      if (reply.body.size() + available > setup.bodyCap) {
        if (setup.onOversized) setup.onOversized();
        throw TransportException(TransportException::Kind::Malformed, QStringLiteral("reply too long"));
      }
      reply.body += network->readAll();
    } catch (...) {
      stop(std::current_exception());
    }
  }

  void finish() {
    if (done) return;
    done = true;
    idle.stop();
    if (!failure && network) {
      readHead();
      if (!failure && network->bytesAvailable() > 0) readPiece();
    }
    if (waiting) std::exchange(waiting, nullptr).resume();
  }
};

struct Finished {
  std::shared_ptr<Exchange> state;
  bool await_ready() const noexcept { return state->done; }
  void await_suspend(std::coroutine_handle<> handle) { state->waiting = handle; }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<ChunkReply> exchangeChunk(ChunkExchange setup) {
  auto state = std::make_shared<Exchange>();
  state->setup = std::move(setup);
  QNetworkRequest request = state->setup.request;
  // A 3xx is answered like any reply; following it could carry the bearer token elsewhere.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* network = state->setup.manager->sendCustomRequest(request, state->setup.method, state->setup.body);
  state->network = network;
  // The time-out runs between pieces: a slow but moving transfer is not cut off.
  state->idle.setSingleShot(true);
  state->idle.setInterval(state->setup.timeoutMs);
  std::weak_ptr<Exchange> weak = state;
  QObject::connect(&state->idle, &QTimer::timeout, [weak] {
    if (auto s = weak.lock()) {
      s->timedOut = true;
      if (s->network && !s->network->isFinished()) s->network->abort();
    }
  });
  QObject::connect(network, &QNetworkReply::metaDataChanged, [weak] {
    if (auto s = weak.lock()) s->readHead();
  });
  QObject::connect(network, &QNetworkReply::readyRead, [weak] {
    if (auto s = weak.lock()) s->readPiece();
  });
  QObject::connect(network, &QNetworkReply::finished, [weak] {
    if (auto s = weak.lock()) s->finish();
  });
  QObject::connect(network, &QObject::destroyed, [weak] {
    if (auto s = weak.lock()) s->finish();
  });
  state->idle.start();
  Finished finished{state};
  co_await finished;

  const bool gone = !state->network;
  if (!gone) state->network->deleteLater();
  if (state->failure) std::rethrow_exception(state->failure);
  if (state->timedOut) throw TransportException(TransportException::Kind::Timeout, QStringLiteral("time-out"));
  if (gone || !state->headSeen) {
    throw TransportException(TransportException::Kind::Network, QStringLiteral("connection closed"));
  }
  const QNetworkReply::NetworkError error = state->network->error();
  // Codes below 200 are connection, TLS and proxy failures; 200 and up describe an HTTP reply.
  if (error != QNetworkReply::NoError && static_cast<int>(error) < 200) {
    throw TransportException(TransportException::Kind::Network, state->network->errorString());
  }
  ChunkReply reply = state->reply;
  co_return reply;
}

}  // namespace veko
