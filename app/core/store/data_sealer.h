#pragma once
// Sealing of every payload the message store keeps. The store depends on PayloadSealer only, so tests
// can hand it a sealer of their own; DeviceDataSealer is the real one, which goes through the host's
// "app.veko/security_storage" channel (seal / unseal with scope and context).

#include <QCoro/QCoroTask>
#include <QString>

namespace veko {

class PayloadSealer {
 public:
  virtual ~PayloadSealer() = default;
  // Both fail with ApiException("无法访问此设备的加密存储，原有数据已保留", 0) on any failure.
  virtual QCoro::Task<QString> seal(QString scope, QString context, QString value) = 0;
  virtual QCoro::Task<QString> unseal(QString scope, QString context, QString sealed) = 0;
};

class DeviceDataSealer final : public PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString scope, QString context, QString value) override;
  QCoro::Task<QString> unseal(QString scope, QString context, QString sealed) override;

 private:
  QCoro::Task<QString> _call(QString method, QString scope, QString context, QString value);
};

}  // namespace veko
