/*
 * Turns sealing and unsealing into calls on the host's platform channel. Both public methods pass
 * their arguments to one helper, which differs only by the method name it sends, so both
 * directions fail in the same way, whatever the host did.
 */
#include "app/core/store/data_sealer.h"

#include "app/core/backend/api.h"
#include "app/core/base/platform_channel.h"

namespace veko {

QCoro::Task<QString> DeviceDataSealer::_call(QString method, QString scope, QString context, QString value) {
  const QString refusal = QStringLiteral("无法访问此设备的加密存储，原有数据已保留");
  QVariantMap argument;
  argument.insert(QStringLiteral("scope"), scope);
  argument.insert(QStringLiteral("context"), context);
  argument.insert(QStringLiteral("value"), value);
  QVariant result;
  try {
    result = co_await VekoPlatformChannel(QStringLiteral("app.veko/security_storage")).invokeMethod(method, argument);
  } catch (...) {
    // Host error, no host, a malformed reply: all the same to the store, which keeps its data.
    throw ApiException(refusal, 0);
  }
  // Checked outside the try because a reply can arrive without an error and still not be text.
  // Without this, toString() would turn a number into digits or an absent value into an empty
  // string, and that would pass for a payload.
  if (result.typeId() != QMetaType::QString) throw ApiException(refusal, 0);
  co_return result.toString();
}

QCoro::Task<QString> DeviceDataSealer::seal(QString scope, QString context, QString value) {
  co_return co_await _call(QStringLiteral("seal"), std::move(scope), std::move(context), std::move(value));
}

QCoro::Task<QString> DeviceDataSealer::unseal(QString scope, QString context, QString sealed) {
  co_return co_await _call(QStringLiteral("unseal"), std::move(scope), std::move(context), std::move(sealed));
}

}  // namespace veko
