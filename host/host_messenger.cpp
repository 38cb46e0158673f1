/*
 * Runs the handler held under a channel's name synchronously, inside the sender's call, and gives
 * an empty reply when the channel has none.
 */
#include "host/host_messenger.h"

namespace veko::host {

void HostMessenger::send(const QString& channel, const QByteArray& message, Reply reply) {
  auto it = _handlers.constFind(channel);
  if (it == _handlers.constEnd()) {
    if (reply) reply(QByteArray());
    return;
  }
  // Copy the handler: it may replace itself while running.
  Handler handler = it.value();
  // Handlers can call the reply without checking it: a missing one becomes a no-op.
  handler(message, reply ? reply : Reply([](const QByteArray&) {}));
}

void HostMessenger::setMessageHandler(const QString& channel, Handler handler) {
  if (handler) {
    _handlers.insert(channel, std::move(handler));
  } else {
    _handlers.remove(channel);
  }
}

}  // namespace veko::host
