#include "app/desktop/services.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include "app/core/backend/api.h"
#include "app/core/base/desktop_flag.h"
#include "app/core/base/platform_channel.h"
#include "app/core/store/chat_store.h"
#include "app/core/store/data_sealer.h"
#include "app/platform/app_directories.h"
#include "app/platform/common/private_files.h"
#include "app/platform/file_dialogs.h"
#include "app/platform/method_channel.h"

namespace veko {

namespace {

// The folder holds the message store and transfers: no one but the user may list or enter it.
// Folders made on the way (the application's own above it) are born private too.
void makeDirectory(const QString& path) {
  if (!platform::makePrivateFolder(path)) throw ApiException(QStringLiteral("无法创建本机数据目录：%1").arg(path), 0);
  if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    throw ApiException(QStringLiteral("无法创建本机数据目录：%1").arg(path), 0);
  }
}

}  // namespace

DesktopServices::DesktopServices(QString dataDirectory, QString privacyRuntimeDirectory)
    : _dataDirectory(std::move(dataDirectory)),
      _privacyRuntimeDirectory(std::move(privacyRuntimeDirectory)),
      _dialogs(platform::FileDialogs::system()) {}

void DesktopServices::setFileDialogs(std::shared_ptr<platform::FileDialogs> dialogs) { _dialogs = std::move(dialogs); }

void DesktopServices::setPrivacyRuntime(QString directory, std::chrono::milliseconds timeout, qsizetype replyLimit) {
  _privacyRuntimeDirectory = std::move(directory);
  _helperTimeout = timeout;
  _helperReplyLimit = replyLimit;
}

QCoro::Task<std::shared_ptr<DesktopServices>> DesktopServices::initialize() {
  // Used as given (not trimmed): a path with blanks at its ends is still a path.
  QString data = qEnvironmentVariable("VEKO_DESKTOP_DATA_DIR");
  if (data.isEmpty()) data = platform::applicationSupportDirectory() + QStringLiteral("/desktop");
  makeDirectory(data);
  const QString privacy = platform::executableDirectory() + QStringLiteral("/privacy-runtime");
  std::shared_ptr<DesktopServices> services(new DesktopServices(data, privacy));
  makeDirectory(data + QStringLiteral("/transfers"));
  desktopServicesActive = true;
  // SQLite is linked in directly, so there is no database library to locate or factory to install.

  // The handlers keep the services alive for the rest of the process, as the registrations stay.
  auto& handlers = VekoPlatformChannel::handlers();
  handlers.insert(kChatFilesChannel, [services](QString method, QVariant argument) {
    return services->files(std::move(method), std::move(argument));
  });
  handlers.insert(kImageActionsChannel, [services](QString method, QVariant argument) {
    return services->images(std::move(method), std::move(argument));
  });
  handlers.insert(kSecurityStorageChannel, [services](QString method, QVariant argument) {
    return services->security(std::move(method), std::move(argument));
  });
  handlers.insert(kDesktopAppearanceChannel, [services](QString method, QVariant argument) {
    return services->wallpaper(std::move(method), std::move(argument));
  });
  co_return services;
}

QString DesktopServices::newHandle() {
  QByteArray bytes(16, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
  return QString::fromLatin1(bytes.toHex());
}

std::unique_ptr<ChatStore> DesktopServices::createChatStore() const {
  return std::make_unique<ChatStore>(_dataDirectory + QStringLiteral("/veko_messages.db"),
                                     std::make_shared<DeviceDataSealer>());
}

}  // namespace veko
