#pragma once
// One HTTP exchange of an attachment transfer: redirects never followed, the reply head judged before any
// of the body is kept, the body collected under a cap and a time-out between its pieces. Shared by the
// sealed attachment transport and the plain chat file transfer, which differ only in their texts.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;

namespace veko {

struct ChunkReply {
  ChunkReply() = default;  // not an aggregate: g++ 12 destroys aggregates moved through co_await twice
  int status = 0;
  std::optional<qint64> contentLength;
  QList<std::pair<QByteArray, QByteArray>> headers;  // names in lower case
  QByteArray body;

  QByteArray header(const QByteArray& lowerName) const {
    for (const auto& [name, value] : headers) {
      if (name == lowerName) return value;
    }
    return QByteArray();
  }
};

struct ChunkExchange {
  ChunkExchange() = default;
  QNetworkAccessManager* manager = nullptr;
  QNetworkRequest request;
  QByteArray method = "GET";
  QByteArray body;
  int timeoutMs = 30000;
  qint64 bodyCap = 1'048'576;
  // Judges the head (status, length, headers; body still empty); throws to stop the exchange.
  std::function<void(const ChunkReply&)> onHead;
  // Runs before each piece of the body is taken; throws to stop the exchange.
  std::function<void()> beforePiece;
  // Thrown when the body would grow past the cap.
  std::function<void()> onOversized;
};

// Completes with the whole reply. Failures thrown by the callbacks pass through unchanged; a lost
// connection, an abort from outside or a time-out throw TransportException.
QCoro::Task<ChunkReply> exchangeChunk(ChunkExchange exchange);

}  // namespace veko
