#pragma once
// The host's end of the four native channels: the build's version, sealing of small secrets for the
// current user, capture protection of the window, and images on the clipboard. Every call gets exactly
// one reply (success, an error with a snake_case code and an English message, or not-implemented);
// no handler throws.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "app/platform/common/method_handler.h"
#include "app/platform/common/user_data_protector.h"
#include "app/platform/embedding.h"
#include "host/capture_guard.h"

namespace veko::host {

inline const QString kAppUpdatesChannel = QStringLiteral("app.veko/app_updates");
inline const QString kSecurityStorageChannel = QStringLiteral("app.veko/security_storage");
inline const QString kScreenPrivacyChannel = QStringLiteral("app.veko/screen_privacy");
inline const QString kDesktopImagesChannel = QStringLiteral("app.veko/desktop_images");

// Bounds of seal and unseal, in bytes of UTF-8.
inline constexpr qsizetype kMaxScopeBytes = 4000;
inline constexpr qsizetype kMaxContextBytes = 4000;
inline constexpr qsizetype kMaxValueBytes = 64 * 1024 * 1024;
// Unseal accepts the sealed text of the largest value (the prefix and the Base64 of nonce, ciphertext
// and tag): with the value bound alone, a value sealed near the limit could never be opened again.
inline constexpr qsizetype kMaxSealedTextBytes = 14 + 4 * ((kMaxValueBytes + 12 + 16 + 2) / 3);
// Largest side of a clipboard image, in pixels.
inline constexpr int kMaxImageSide = 8192;

struct HostChannelsOptions {
  // INI file of the saved screen protection; empty = the user's "Veko/desktop.ini".
  QString settingsPath;
  platform::UserDataKeySource keySource;
  // Null = the platform's guard.
  std::shared_ptr<CaptureGuard> captureGuard;
};

class HostChannels {
 public:
  HostChannels(embed::BinaryMessenger& messenger, QWidget* window, HostChannelsOptions options = {});
  ~HostChannels();
  HostChannels(const HostChannels&) = delete;
  HostChannels& operator=(const HostChannels&) = delete;

  static QString defaultSettingsPath();

 private:
  void handleAppUpdates(const platform::MethodCall& call, platform::MethodResult result);
  void handleSecurityStorage(const platform::MethodCall& call, platform::MethodResult result);
  void handleScreenPrivacy(const platform::MethodCall& call, platform::MethodResult result);
  void handleDesktopImages(const platform::MethodCall& call, platform::MethodResult result);

  void secureDisplay(const QVariantMap& args, platform::MethodResult& result);
  void sealOrUnseal(bool seal, const QVariantMap& args, platform::MethodResult& result);
  void screenStatus(const QString& method, const QVariant& argument, platform::MethodResult& result);
  void copyImage(const QVariantMap& args, platform::MethodResult& result);
  bool applyCapture(bool excluded);

  embed::BinaryMessenger& _messenger;
  QPointer<QWidget> _window;
  QString _settingsPath;
  std::shared_ptr<CaptureGuard> _guard;
  std::shared_ptr<platform::UserDataProtector> _protector;
  bool _persistent = false;  // the saved preference
  bool _temporary = false;   // asked for by secureDisplay, never saved
};

}  // namespace veko::host
