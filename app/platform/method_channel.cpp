#include "app/platform/method_channel.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <memory>

#include "app/platform/common/method_codec.h"

namespace veko::platform {

namespace {
embed::BinaryMessenger* g_defaultMessenger = nullptr;
}

PlatformError::PlatformError(QString code, QString message, QVariant details)
    : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
      _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details)) {}

MissingHandlerError::MissingHandlerError(const QString& message)
    : std::runtime_error(message.toStdString()), _message(message) {}

MethodChannel::MethodChannel(QString name, embed::BinaryMessenger* messenger)
    : _name(std::move(name)), _messenger(messenger) {}

void MethodChannel::setDefaultMessenger(embed::BinaryMessenger* messenger) { g_defaultMessenger = messenger; }

embed::BinaryMessenger* MethodChannel::defaultMessenger() { return g_defaultMessenger; }

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const {
  const QString channel = _name;
  embed::BinaryMessenger* messenger = _messenger ? _messenger : g_defaultMessenger;
  const auto missing = [&] {
    return MissingHandlerError(
        QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel));
  };
  if (messenger == nullptr) throw missing();

  const QByteArray message = MethodCodec::encodeMethodCall(method, arguments);
  // The reply may come at once (the host answers most calls synchronously) or later; a future
  // covers both without the callback ever touching a finished coroutine. A reply that never comes
  // (the messenger dropped it) cancels the future and counts as missing.
  struct Pending {
    QPromise<void> promise;
    QByteArray reply;
    bool replied = false;
    bool finished = false;
    void finish() {
      if (finished) return;
      finished = true;
      promise.finish();
    }
  };
  // Held only by the reply callback: when the messenger drops the callback unanswered, this ends
  // the wait.
  struct CallbackGuard {
    std::shared_ptr<Pending> pending;
    ~CallbackGuard() {
      if (pending) pending->finish();
    }
  };
  auto pending = std::make_shared<Pending>();
  QFuture<void> future = pending->promise.future();
  pending->promise.start();
  {
    auto guard = std::make_shared<CallbackGuard>();
    guard->pending = pending;
    messenger->send(channel, message, [guard](const QByteArray& reply) {
      if (guard->pending->finished) return;
      guard->pending->replied = true;
      guard->pending->reply = reply;
      guard->pending->finish();
    });
  }
  co_await future;
  if (!pending->replied) throw missing();
  const QByteArray reply = pending->reply;

  const Envelope envelope = MethodCodec::decodeEnvelope(reply);
  switch (envelope.kind) {
    case Envelope::Kind::Success:
      co_return envelope.value;
    case Envelope::Kind::Error:
      throw PlatformError(envelope.code, envelope.message, envelope.details);
    case Envelope::Kind::NotImplemented:
      break;
  }
  throw missing();
}

}  // namespace veko::platform
