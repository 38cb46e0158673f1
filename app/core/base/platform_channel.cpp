/*
 * Looks the channel name up on every call, so a handler registered after the channel object was
 * built still takes over; the map variant only adds a type check.
 */
#include "app/core/base/platform_channel.h"

#include "app/platform/method_channel.h"

namespace veko {

QMap<QString, VekoPlatformChannel::Handler>& VekoPlatformChannel::handlers() {
  // Built on first use, so registration during another file's static initialisation finds it
  // ready.
  static QMap<QString, Handler> map;
  return map;
}

QCoro::Task<QVariant> VekoPlatformChannel::invokeMethod(QString method, QVariant argument) const {
  const auto it = handlers().constFind(_name);
  if (it == handlers().constEnd()) {
    co_return co_await platform::MethodChannel(_name).invokeMethod(std::move(method), std::move(argument));
  }
  // Copy the handler: the coroutine outlives this lookup.
  const Handler handler = it.value();
  co_return co_await handler(std::move(method), std::move(argument));
}

QCoro::Task<std::optional<QVariantMap>> VekoPlatformChannel::invokeMapMethod(QString method, QVariant argument) const {
  const QVariant result = co_await invokeMethod(std::move(method), std::move(argument));
  // Tested before the type, or an absent reply would throw; an empty map still returns as a map.
  if (!result.isValid() || result.isNull()) co_return std::nullopt;
  // Exact match: a QVariantHash throws, though toMap() could convert it.
  if (result.typeId() != QMetaType::QVariantMap) {
    throw platform::ChannelTypeError("channel reply is not a map");
  }
  co_return result.toMap();
}

}  // namespace veko
