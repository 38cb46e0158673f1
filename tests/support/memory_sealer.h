#pragma once
// A PayloadSealer for tests: binds each value to its scope and context like the device's sealer does,
// hides the plain text from anyone reading the stored bytes, and can be told to answer late (as the
// host channel does) or to fail after a number of calls.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QString>
#include <QTimer>
#include <coroutine>

#include "app/core/backend/api.h"
#include "app/core/store/data_sealer.h"

namespace veko::test {

class MemorySealer final : public PayloadSealer {
 public:
  // Answer each call from the event loop instead of at once.
  bool asynchronous = true;
  // Calls (seal or unseal) that still succeed; negative: no limit.
  int callsLeft = -1;
  int seals = 0;
  int unseals = 0;

  static QString failureText() { return QStringLiteral("无法访问此设备的加密存储，原有数据已保留"); }

  QCoro::Task<QString> seal(QString scope, QString context, QString value) override {
    co_await pause();
    ++seals;
    const QByteArray key = keyOf(scope, context);
    co_return QStringLiteral("sealed:") + QString::fromLatin1(key.left(8).toHex()) + QLatin1Char(':') +
        QString::fromLatin1(mask(value.toUtf8(), key).toBase64());
  }

  QCoro::Task<QString> unseal(QString scope, QString context, QString sealed) override {
    co_await pause();
    ++unseals;
    const QByteArray key = keyOf(scope, context);
    const QString prefix = QStringLiteral("sealed:") + QString::fromLatin1(key.left(8).toHex()) + QLatin1Char(':');
    if (!sealed.startsWith(prefix)) throw ApiException(failureText(), 0);
    co_return QString::fromUtf8(mask(QByteArray::fromBase64(sealed.mid(prefix.size()).toLatin1()), key));
  }

 private:
  // Resumes the caller from the event loop, as an answer from another thread would.
  struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> caller) {
      QTimer::singleShot(0, [caller] { caller.resume(); });
    }
    void await_resume() const noexcept {}
  };

  QCoro::Task<void> pause() {
    if (callsLeft == 0) throw ApiException(failureText(), 0);
    if (callsLeft > 0) --callsLeft;
    if (asynchronous) co_await NextTurn{};
  }
  static QByteArray keyOf(const QString& scope, const QString& context) {
    return QCryptographicHash::hash(scope.toUtf8() + '\0' + context.toUtf8(), QCryptographicHash::Sha256);
  }
  static QByteArray mask(QByteArray bytes, const QByteArray& key) {
    char* data = bytes.data();
    const char* k = key.constData();
    for (qsizetype i = 0; i < bytes.size(); ++i) data[i] = char(data[i] ^ k[i % 32] ^ char(i * 31));
    return bytes;
  }
};

}  // namespace veko::test
