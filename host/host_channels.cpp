/*
 * Answers method calls arriving through a messenger on four channels: version details, sealing and
 * unsealing of text, keeping the window out of captures, and copying raw pixels to the clipboard.
 * The constructor registers a handler for each channel and the destructor removes them, because
 * three are bound to the bare object pointer. Handlers check the method name and argument types
 * before acting and reply through the MethodResult they receive. Capture protection joins a saved
 * preference with a temporary flag set from another channel, while sealing and unsealing finish
 * later in coroutines that share ownership of the protector.
 */
#include "host/host_channels.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QMimeData>
#include <QSettings>
#include <cstring>
#include "app/platform/common/private_files.h"

#include <openssl/crypto.h>

#ifndef VEKO_VERSION_CODE
#error "VEKO_VERSION_CODE must come from the build"
#endif

namespace veko::host {

Q_LOGGING_CATEGORY(lcHost, "veko.host")

namespace {

using platform::MethodCall;
using platform::MethodResult;

const QString kScreenProtectionKey = QStringLiteral("ScreenProtection");

// An absent argument and one of another type both come out as an empty string; QVariant's own
// conversion is bypassed, so the number 5 is not read as "5".
QString stringArgument(const QVariantMap& args, const QString& key) {
  const QVariant v = args.value(key);
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

// Absent or mistyped reads as false. screenStatus has to tell those cases from a real false, so it
// checks the type itself.
bool boolArgument(const QVariantMap& args, const QString& key) {
  const QVariant v = args.value(key);
  return v.typeId() == QMetaType::Bool && v.toBool();
}

// One reply serves both sealing and unsealing; the exception's own text goes to the log and not to
// the caller.
void storageUnavailable(MethodResult& result) {
  result.error(QStringLiteral("storage_unavailable"),
               QStringLiteral("Encrypted storage verification failed; original data preserved"));
}

void privacyUnavailable(MethodResult& result) {
  result.error(QStringLiteral("privacy_unavailable"), QStringLiteral("Screen protection is unavailable on Linux"));
}

void invalidImage(MethodResult& result) {
  result.error(QStringLiteral("invalid_image"), QStringLiteral("Invalid image"));
}

// Runs detached: the reply goes out when sealing ends (the first call may wait for the key).
QCoro::Task<void> runSeal(std::shared_ptr<platform::UserDataProtector> protector, MethodResult result, QByteArray value,
                          QByteArray entropy) {
  // The parameters are held by value because the coroutine outlives the call that started it: its
  // own shared_ptr keeps the protector alive across the wait even if HostChannels is destroyed
  // meanwhile.
  try {
    result.success(co_await protector->seal(std::move(value), std::move(entropy)));
  } catch (const std::exception& e) {
    qCWarning(lcHost) << "seal failed:" << e.what();
    storageUnavailable(result);
  }
}

QCoro::Task<void> runUnseal(std::shared_ptr<platform::UserDataProtector> protector, MethodResult result, QString sealed,
                            QByteArray entropy) {
  try {
    QByteArray plain = co_await protector->unseal(std::move(sealed), std::move(entropy));
    const QString text = QString::fromUtf8(plain);
    // Wiped only after the text has been decoded from it. OPENSSL_cleanse is used because a
    // compiler may drop a plain memset on a buffer that is not read again.
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    result.success(text);
  } catch (const std::exception& e) {
    qCWarning(lcHost) << "unseal failed:" << e.what();
    storageUnavailable(result);
  }
}

}  // namespace

// The temporary QSettings only works out where the user's INI file lies; no setting is written
// here.
QString HostChannels::defaultSettingsPath() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Veko"), QStringLiteral("desktop"))
      .fileName();
}

// An empty settings path or a null guard in the options selects the default, so a caller can
// substitute its own.
HostChannels::HostChannels(embed::BinaryMessenger& messenger, QWidget* window, HostChannelsOptions options)
    : _messenger(messenger),
      _window(window),
      _settingsPath(options.settingsPath.isEmpty() ? defaultSettingsPath() : options.settingsPath),
      _guard(options.captureGuard ? options.captureGuard : platformCaptureGuard()),
      _protector(std::make_shared<platform::UserDataProtector>(options.keySource)) {
  using namespace std::placeholders;
  // The reply is built from build-time macros alone, so this handler captures nothing and ignores
  // the call's arguments.
  platform::setMethodCallHandler(_messenger, kAppUpdatesChannel, [](const MethodCall& call, MethodResult result) {
    if (call.method != QLatin1String("appInfo")) return result.notImplemented();
    result.success(QVariantMap{
        {QStringLiteral("versionCode"), int(VEKO_VERSION_CODE)},
        {QStringLiteral("versionName"), QStringLiteral(VEKO_VERSION_NAME)},
    });
  });
  platform::setMethodCallHandler(_messenger, kSecurityStorageChannel,
                                 std::bind(&HostChannels::handleSecurityStorage, this, _1, _2));
  // The saved preference is read now but takes effect only at the first get, apply or set.
  _persistent =
      QSettings(_settingsPath, QSettings::IniFormat).value(kScreenProtectionKey).toString() == QLatin1String("1");
  platform::setMethodCallHandler(_messenger, kScreenPrivacyChannel,
                                 std::bind(&HostChannels::handleScreenPrivacy, this, _1, _2));
  platform::setMethodCallHandler(_messenger, kDesktopImagesChannel,
                                 std::bind(&HostChannels::handleDesktopImages, this, _1, _2));
}

// The messenger is held by reference and must still be alive here; a handler left behind would
// call into a destroyed object.
HostChannels::~HostChannels() {
  _messenger.setMessageHandler(kDesktopImagesChannel, {});
  _messenger.setMessageHandler(kScreenPrivacyChannel, {});
  _messenger.setMessageHandler(kSecurityStorageChannel, {});
  _messenger.setMessageHandler(kAppUpdatesChannel, {});
}

void HostChannels::handleSecurityStorage(const MethodCall& call, MethodResult result) {
  const bool known = call.method == QLatin1String("secureDisplay") || call.method == QLatin1String("seal") ||
                     call.method == QLatin1String("unseal");
  // A known method whose arguments are not a map is answered like an unknown one, so the code
  // below can rely on having a map.
  if (!known || call.arguments.typeId() != QMetaType::QVariantMap) return result.notImplemented();
  const QVariantMap args = call.arguments.toMap();
  if (call.method == QLatin1String("secureDisplay")) return secureDisplay(args, result);
  sealOrUnseal(call.method == QLatin1String("seal"), args, result);
}

void HostChannels::secureDisplay(const QVariantMap& args, MethodResult& result) {
  // The flag stays as asked even when the window cannot follow it.
  _temporary = boolArgument(args, QStringLiteral("enabled"));
  // Either flag is enough to exclude the window: with the saved preference on, switching the
  // temporary flag off leaves it excluded.
  if (!applyCapture(_persistent || _temporary)) return privacyUnavailable(result);
  result.success();
}

void HostChannels::sealOrUnseal(bool seal, const QVariantMap& args, MethodResult& result) {
  const QByteArray scope = stringArgument(args, QStringLiteral("scope")).toUtf8();
  const QByteArray context = stringArgument(args, QStringLiteral("context")).toUtf8();
  const QString value = stringArgument(args, QStringLiteral("value"));
  QByteArray valueBytes = value.toUtf8();
  // Limits count UTF-8 bytes, not characters. Scope and context must not be empty, but an empty
  // value passes. When unsealing, the value is the sealed text and has its own limit.
  const bool inBounds = !scope.isEmpty() && scope.size() <= kMaxScopeBytes && !context.isEmpty() &&
                        context.size() <= kMaxContextBytes &&
                        valueBytes.size() <= (seal ? kMaxValueBytes : kMaxSealedTextBytes);
  if (!inBounds) {
    OPENSSL_cleanse(valueBytes.data(), size_t(valueBytes.size()));
    return result.error(QStringLiteral("invalid_request"), QStringLiteral("Encrypted storage request invalid"));
  }
  // The scope's byte length goes in front to mark where it ends: scope "a:b" with context "c"
  // gives "3a:b:c", while "a" with "b:c" gives "1a:b:c"; without it both would be "a:b:c".
  // Unsealing rebuilds this string, so its format must stay fixed for values already sealed.
  QByteArray entropy = scope + ':' + context;
  entropy.prepend(QByteArray::number(scope.size()));
  if (seal) {
    // The returned task can be dropped: a QCoro task starts at once and runs on after its handle
    // is gone.
    runSeal(_protector, result, std::move(valueBytes), std::move(entropy));
  } else {
    // Unsealing takes the text itself; its UTF-8 bytes served only for the length check.
    runUnseal(_protector, result, value, std::move(entropy));
  }
}

// Without a window this fails before the guard is asked.
bool HostChannels::applyCapture(bool excluded) { return _window && _guard->setExcluded(_window, excluded); }

void HostChannels::handleScreenPrivacy(const MethodCall& call, MethodResult result) {
  // Even "get" applies the preference to the window before reporting, so it is not a pure read.
  if (call.method == QLatin1String("get") || call.method == QLatin1String("apply")) {
    return screenStatus(call.method, call.arguments, result);
  }
  if (call.method == QLatin1String("set") && call.arguments.typeId() == QMetaType::QVariantMap) {
    return screenStatus(call.method, call.arguments, result);
  }
  result.notImplemented();
}

void HostChannels::screenStatus(const QString& method, const QVariant& argument, MethodResult& result) {
  const bool isSet = method == QLatin1String("set");
  bool requested = _persistent;
  if (isSet) {
    // A missing or mistyped switch must not turn protection off: refuse it and change nothing.
    const QVariant enabled = argument.toMap().value(QStringLiteral("enabled"));
    if (enabled.typeId() != QMetaType::Bool) {
      return result.error(QStringLiteral("invalid_request"), QStringLiteral("Screen protection request invalid"));
    }
    requested = enabled.toBool();
  }
  // The window comes first, the remembered preference second and the file last. If the guard
  // refuses or cannot read the state back, _persistent and the file keep their old values.
  if (!applyCapture(requested || _temporary)) return privacyUnavailable(result);
  const std::optional<bool> applied = _window ? _guard->excluded(_window) : std::nullopt;
  if (!applied) return privacyUnavailable(result);
  _persistent = requested;
  if (isSet) {
    platform::makePrivateFolder(QFileInfo(_settingsPath).absolutePath());
    QSettings settings(_settingsPath, QSettings::IniFormat);
    // Stored as 1 or 0 because the constructor compares the text with "1"; a bool would be stored
    // as "true" and read back as off.
    settings.setValue(kScreenProtectionKey, requested ? 1 : 0);
    // Forces the write now, so that the permissions are narrowed on the written file and status()
    // below reflects the outcome.
    settings.sync();
    platform::narrowToPrivateFile(_settingsPath);
    // By this point the window and _persistent already follow the request; the error reports only
    // that the choice was not saved.
    if (settings.status() != QSettings::NoError || !settings.isWritable()) {
      return result.error(QStringLiteral("privacy_unavailable"),
                          QStringLiteral("Screen preference could not be saved"));
    }
  }
  // "applied" is what the guard read back and can differ from "enabled": with the preference off
  // and the temporary flag on, the window is still meant to be excluded.
  result.success(QVariantMap{
      {QStringLiteral("enabled"), _persistent},
      {QStringLiteral("applied"), *applied},
      {QStringLiteral("temporary"), _temporary},
  });
}

void HostChannels::handleDesktopImages(const MethodCall& call, MethodResult result) {
  if (call.method != QLatin1String("copy") || call.arguments.typeId() != QMetaType::QVariantMap) {
    return result.notImplemented();
  }
  copyImage(call.arguments.toMap(), result);
}

void HostChannels::copyImage(const QVariantMap& args, MethodResult& result) {
  const QVariant w = args.value(QStringLiteral("width"));
  const QVariant h = args.value(QStringLiteral("height"));
  const QVariant pixels = args.value(QStringLiteral("bytes"));
  // Sizes must arrive as 32-bit integers; a 64-bit one is as wrong as a missing one.
  if (w.typeId() != QMetaType::Int || h.typeId() != QMetaType::Int || pixels.typeId() != QMetaType::QByteArray) {
    return invalidImage(result);
  }
  const int width = w.toInt();
  const int height = h.toInt();
  if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide) return invalidImage(result);
  const QByteArray bytes = pixels.toByteArray();
  // Exactly four bytes per pixel, so 2 by 3 needs 24; this keeps the row copies below inside the
  // buffer. The product is taken in 64 bits because int would already overflow at 32768 by 16384.
  if (qint64(bytes.size()) != qint64(width) * qint64(height) * 4) return invalidImage(result);

  QImage image(width, height, QImage::Format_RGBA8888);
  if (image.isNull()) {
    return result.error(QStringLiteral("clipboard"), QStringLiteral("Image allocation failed"));
  }
  const qsizetype row = qsizetype(width) * 4;
  // Source rows are packed back to back; going through scanLine keeps the copy independent of the
  // image's own row stride.
  for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), bytes.constData() + row * y, size_t(row));

  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return result.error(QStringLiteral("clipboard"), QStringLiteral("Clipboard busy"));
  clipboard->setImage(image);
  // setImage returns nothing, so success is judged by reading the clipboard back.
  const QMimeData* held = clipboard->mimeData();
  if (held == nullptr || !held->hasImage()) {
    return result.error(QStringLiteral("clipboard"), QStringLiteral("Image copy failed"));
  }
  result.success();
}

}  // namespace veko::host
