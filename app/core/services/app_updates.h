#pragma once
// Whether the server offers a newer version of the application. An offer is taken only when it is
// signed by the publisher's update key and its manifest keeps every bound; anything else clears the
// offer silently. The session owns one and checks with its HTTPS backend after a sign-in, on a return
// to the foreground and on the poll; the root invites the user once per version.
//
// Once the desktop services run, a check clears the offer and returns without asking the server: the
// desktop's update screen asks by itself.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class Clock;
class RemoteBackend;

class AppUpdates : public QObject {
  Q_OBJECT
 public:
  static inline const QString kChannel = QStringLiteral("app.veko/app_updates");
  static inline const QString kApplicationId = QStringLiteral("app.veko.mvp.veko_mvp");
  static inline const QString kProtocol = QStringLiteral("veko-update-v1");
  static inline const QString kKeyAsset = QStringLiteral(":/veko/assets/updates/update_public_key.json");
  static constexpr qsizetype kMaxPayloadChars = 50'000;
  static constexpr qint64 kRecheckAfterSeconds = 6 * 3600;

  // What a check stands on; tests replace any of it.
  struct Hooks {
    // The process-wide desktop flag. Default: never set.
    std::function<bool()> desktopServicesActive;
    // The host's `appInfo` reply. Default: the host channel.
    std::function<QCoro::Task<QVariant>()> appInfo;
    // The update key ({algorithm, publicKey}). Default: the bundled asset.
    std::function<QJsonObject()> updateKey;
    // One engine request (op "verify"); its output. Default: the engine library beside the program.
    std::function<QCoro::Task<QJsonObject>(QJsonObject)> engine;
    Clock* clock = nullptr;
  };

  explicit AppUpdates(Hooks hooks, QObject* parent = nullptr);

  // Never fails towards its caller; a forged, malformed or expired offer just leaves nothing offered.
  QCoro::Task<void> check(std::shared_ptr<RemoteBackend> backend);
  // A verified manifest whose versionCode is above the installed one.
  bool available() const;
  std::optional<QJsonObject> manifest() const { return _manifest; }
  std::optional<QVariantMap> appInfo() const { return _appInfo; }
  bool checking() const { return _checking; }
  // Forgets the backend, token, offer and last check (the installed version stays); notifies.
  void detach();
  void dispose();
  bool disposed() const { return _disposed; }

  // The manifest of a decoded payload, or none when a rule is broken (checked against `now`).
  static std::optional<QJsonObject> validManifest(const QJsonObject& manifest, const QVariantMap& appInfo,
                                                  const QDateTime& now);

 signals:
  void changed();

 private:
  QCoro::Task<void> _check(std::shared_ptr<RemoteBackend> backend, std::optional<QString> token);
  bool _active(const std::shared_ptr<RemoteBackend>& backend, const std::optional<QString>& token) const;
  void _notify();

  Hooks _hooks;
  Clock* _clock;
  std::optional<QVariantMap> _appInfo;
  std::optional<QJsonObject> _manifest;
  bool _checking = false;
  std::optional<QDateTime> _lastCheck;
  std::shared_ptr<RemoteBackend> _backend;
  std::optional<QString> _token;
  bool _disposed = false;
};

}  // namespace veko
