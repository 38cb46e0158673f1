// app.veko/security_storage inside the application: recovery codes and recovery backups; the device
// sealing methods stay the host's.
#include <QRandomGenerator>

#include "app/core/backend/api.h"
#include "app/desktop/services.h"
#include "app/desktop/services_args.h"
#include "app/platform/method_channel.h"

namespace veko {

using namespace services_args;

// Answers security calls along three paths: a new recovery code is made here, backup sealing and
// opening go through the helper, and any other method is forwarded to the host with its arguments.
// The helper exchange carries binary as Base64 text in both directions, so the caller hands in
// bytes and gets bytes back.
QCoro::Task<QVariant> DesktopServices::security(QString method, QVariant argument) {
  if (method == QLatin1String("newRecoveryCode")) {
    QByteArray code(32, Qt::Uninitialized);
    // Eight 32-bit words fill the 32 bytes exactly; the text then has 43 characters, without
    // padding.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(code.data()), 8);
    co_return QString::fromLatin1(code.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }

  if (method == QLatin1String("backupSeal") || method == QLatin1String("backupOpen")) {
    QVariantMap request = argumentMap(argument);
    request.insert(QStringLiteral("value"), QString::fromLatin1(bytes(request, QStringLiteral("value")).toBase64()));
    // Set after the copy, so it replaces any op the caller's map carried.
    request.insert(QStringLiteral("op"), method);
    const QVariantMap reply = co_await helper(std::move(request));
    const QVariant value = reply.value(QStringLiteral("value"));
    if (!isText(value)) typeError(QStringLiteral("the helper's value is not text"));
    const auto decoded =
        QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::invalid_argument("the helper's value is not Base64");
    co_return *decoded;
  }

  // Everything else (seal, unseal, secureDisplay, ...) is the host's, unchanged.
  co_return co_await platform::MethodChannel(kSecurityStorageChannel)
      .invokeMethod(std::move(method), std::move(argument));
}

}  // namespace veko
