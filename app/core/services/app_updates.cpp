#include "app/core/services/app_updates.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cmath>
#include <stdexcept>

#include "app/core/backend/api.h"
#include "app/core/base/platform_channel.h"
#include "app/core/crypto/mls_engine.h"
#include "app/platform/clock.h"

namespace veko {

Q_LOGGING_CATEGORY(lcUpdates, "veko.updates")

namespace {

const QString kAppVersionUnreadable = QStringLiteral("无法读取当前应用版本");
const QString kOfferInvalid = QStringLiteral("更新信息验证失败");
const QString kSourceInvalid = QStringLiteral("更新来源验证失败");
const QString kSignatureInvalid = QStringLiteral("更新来源验证失败，未下载安装包");
const QString kManifestInvalid = QStringLiteral("更新信息无效或已过期，请重新检查");

// A failed step: the reason ends the check and goes nowhere else.
struct CheckFailed : std::runtime_error {
  explicit CheckFailed(const QString& reason) : std::runtime_error(reason.toStdString()) {}
};

bool matches(const QString& pattern, const QJsonValue& value) {
  if (!value.isString()) return false;
  const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
  return re.match(value.toString()).hasMatch();
}

// An integer in [min, max]; JSON numbers with a fraction are not integers.
bool integerIn(const QJsonValue& value, double min, double max) {
  if (!value.isDouble()) return false;
  const double v = value.toDouble();
  return std::isfinite(v) && std::floor(v) == v && v >= min && v <= max;
}

std::optional<QDateTime> dateTime(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  const QDateTime parsed = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed;
}

bool integerVersion(const QVariant& value) {
  const int type = value.typeId();
  return type == QMetaType::Int || type == QMetaType::LongLong;
}

QJsonObject bundledKey() {
  QFile file(AppUpdates::kKeyAsset);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

AppUpdates::AppUpdates(Hooks hooks, QObject* parent)
    : QObject(parent), _hooks(std::move(hooks)), _clock(_hooks.clock ? _hooks.clock : &Clock::system()) {
  if (!_hooks.desktopServicesActive) _hooks.desktopServicesActive = [] { return false; };
  if (!_hooks.appInfo) {
    _hooks.appInfo = []() -> QCoro::Task<QVariant> {
      auto asking = VekoPlatformChannel(kChannel).invokeMethod(QStringLiteral("appInfo"));
      co_return co_await asking;
    };
  }
  if (!_hooks.updateKey) _hooks.updateKey = bundledKey;
  if (!_hooks.engine) {
    _hooks.engine = [](QJsonObject request) -> QCoro::Task<QJsonObject> {
      const NativeMlsEngine engine;
      auto running = engine.execute(std::move(request));
      co_return co_await running;
    };
  }
}

bool AppUpdates::available() const {
  if (!_manifest || !_appInfo) return false;
  return _manifest->value(QLatin1String("versionCode")).toDouble() >
         _appInfo->value(QStringLiteral("versionCode")).toLongLong();
}

void AppUpdates::_notify() {
  if (!_disposed) emit changed();
}

bool AppUpdates::_active(const std::shared_ptr<RemoteBackend>& backend, const std::optional<QString>& token) const {
  return !_disposed && backend && backend == _backend && token == _token && backend->token() == token;
}

void AppUpdates::detach() {
  _backend.reset();
  _token.reset();
  _manifest.reset();
  _lastCheck.reset();
  _notify();
}

void AppUpdates::dispose() {
  if (_disposed) return;
  _disposed = true;
  detach();  // silent now: nobody hears from a disposed check
}

QCoro::Task<void> AppUpdates::check(std::shared_ptr<RemoteBackend> backend) {
  if (_disposed || !backend) co_return;
  if (_hooks.desktopServicesActive()) {
    _manifest.reset();
    _notify();
    co_return;
  }
  if (_checking) co_return;
  const std::optional<QString> token = backend->token();
  if (_lastCheck && backend == _backend && token == _token &&
      _lastCheck->secsTo(_clock->now()) < kRecheckAfterSeconds) {
    co_return;
  }
  _backend = backend;
  _token = token;
  _checking = true;
  _notify();
  QPointer<AppUpdates> self(this);
  auto checking = _check(backend, token);
  co_await checking;
  if (!self) co_return;
  _checking = false;
  _notify();
}

QCoro::Task<void> AppUpdates::_check(std::shared_ptr<RemoteBackend> backend, std::optional<QString> token) {
  QPointer<AppUpdates> self(this);
  auto current = [&] { return self && _active(backend, token); };
  try {
    auto asking = _hooks.appInfo();
    const QVariant info = co_await asking;
    const QVariantMap map = info.toMap();
    if (info.typeId() != QMetaType::QVariantMap || !integerVersion(map.value(QStringLiteral("versionCode"))) ||
        map.value(QStringLiteral("applicationId")).toString() != kApplicationId) {
      throw CheckFailed(kAppVersionUnreadable);
    }
    if (!current()) co_return;
    _appInfo = map;

    auto fetching = backend->call(QStringLiteral("/app/updates"));
    const QJsonObject reply = co_await fetching;
    if (!current()) co_return;
    const QJsonValue offered = reply.value(QLatin1String("available"));
    if (offered == QJsonValue(false)) {
      _manifest.reset();
      _lastCheck = _clock->now();
      co_return;
    }
    const QJsonValue payload = reply.value(QLatin1String("payload"));
    const QJsonValue signature = reply.value(QLatin1String("signature"));
    if (offered != QJsonValue(true) || !payload.isString() || !signature.isString() ||
        payload.toString().size() > kMaxPayloadChars) {
      throw CheckFailed(kOfferInvalid);
    }
    const QJsonObject key = _hooks.updateKey();
    if (key.value(QLatin1String("algorithm")) != QJsonValue(QStringLiteral("p256")) ||
        !key.value(QLatin1String("publicKey")).isString()) {
      throw CheckFailed(kSourceInvalid);
    }
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("verify")},
                        {QStringLiteral("algorithm"), QStringLiteral("p256")},
                        {QStringLiteral("payload"), payload},
                        {QStringLiteral("signature"), signature},
                        {QStringLiteral("publicKey"), key.value(QLatin1String("publicKey"))}};
    bool valid = false;
    try {
      auto verifying = _hooks.engine(std::move(request));
      const QJsonObject output = co_await verifying;
      valid = output.value(QLatin1String("valid")) == QJsonValue(true);
    } catch (const std::exception&) {
      valid = false;
    }
    if (!self) co_return;
    if (!valid) throw CheckFailed(kSignatureInvalid);

    const auto decoded =
        QByteArray::fromBase64Encoding(payload.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoded ? utf8.decode(*decoded) : QString();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (!decoded || utf8.hasError() || parseError.error != QJsonParseError::NoError || !document.isObject()) {
      throw CheckFailed(kManifestInvalid);
    }
    const std::optional<QJsonObject> manifest = validManifest(document.object(), map, _clock->now());
    if (!manifest) throw CheckFailed(kManifestInvalid);
    if (!current()) co_return;
    _manifest = manifest;
    _lastCheck = _clock->now();
  } catch (const std::exception& e) {
    if (!current()) co_return;
    qCDebug(lcUpdates) << "update check ended:" << e.what();
    _manifest.reset();
  }
}

std::optional<QJsonObject> AppUpdates::validManifest(const QJsonObject& m, const QVariantMap& appInfo,
                                                     const QDateTime& now) {
  const QString hex64 = QStringLiteral("[a-f0-9]{64}");
  const bool fields =
      m.value(QLatin1String("protocol")) == QJsonValue(kProtocol) &&
      m.value(QLatin1String("applicationId")).isString() &&
      m.value(QLatin1String("applicationId")).toString() == appInfo.value(QStringLiteral("applicationId")).toString() &&
      m.value(QLatin1String("versionName")).isString() &&
      m.value(QLatin1String("versionName")).toString().size() <= 50 &&
      integerIn(m.value(QLatin1String("versionCode")), 1, 2'100'000'000) &&
      integerIn(m.value(QLatin1String("size")), 1, 536'870'912) && matches(hex64, m.value(QLatin1String("sha256"))) &&
      matches(hex64, m.value(QLatin1String("signingCertificateSha256"))) &&
      matches(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,120}\\.apk"), m.value(QLatin1String("assetId"))) &&
      m.value(QLatin1String("notes")).isString() && m.value(QLatin1String("notes")).toString().size() <= 4000;
  if (!fields) return std::nullopt;
  const std::optional<QDateTime> issued = dateTime(m.value(QLatin1String("issuedAt")));
  const std::optional<QDateTime> expires = dateTime(m.value(QLatin1String("expiresAt")));
  if (!issued || !expires) return std::nullopt;
  if (*issued > now.addSecs(300)) return std::nullopt;
  if (*expires <= now || *expires <= *issued) return std::nullopt;
  if (issued->secsTo(*expires) / 86400 > 90) return std::nullopt;  // whole days
  return m;
}

}  // namespace veko
