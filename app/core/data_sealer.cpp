#include "app/core/data_sealer.h"

#include "app/core/api.h"

namespace veko {

// Stand-in until the platform channel lands: refuses, so nothing is ever stored unsealed.
QCoro::Task<QString> DeviceDataSealer::_call(QString, QString, QString, QString) {
  throw ApiException(QStringLiteral("无法访问此设备的加密存储，原有数据已保留"), 0);
  co_return QString();
}

QCoro::Task<QString> DeviceDataSealer::seal(QString scope, QString context, QString value) {
  co_return co_await _call(QStringLiteral("seal"), std::move(scope), std::move(context), std::move(value));
}

QCoro::Task<QString> DeviceDataSealer::unseal(QString scope, QString context, QString sealed) {
  co_return co_await _call(QStringLiteral("unseal"), std::move(scope), std::move(context), std::move(sealed));
}

}  // namespace veko
