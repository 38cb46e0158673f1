#pragma once
// The desktop service object: the data directory, the privacy helper's folder, and the in-process
// answers to the channels only the application itself can serve (transfer files, images, recovery
// codes and backups, wallpapers).

#include <QString>
#include <QVariant>
#include <QCoro/QCoroTask>
#include <memory>

namespace veko {

class ChatStore;

inline const QString kChatFilesChannel = QStringLiteral("app.veko/chat_files");
inline const QString kImageActionsChannel = QStringLiteral("app.veko/image_actions");
inline const QString kSecurityStorageChannel = QStringLiteral("app.veko/security_storage");
inline const QString kDesktopAppearanceChannel = QStringLiteral("app.veko/desktop_appearance");

class DesktopServices : public std::enable_shared_from_this<DesktopServices> {
 public:
  // Runs once at start-up, before any channel is used: makes the data directory (from
  // VEKO_DESKTOP_DATA_DIR when set and not empty, else the application-support folder + "/desktop")
  // and its "transfers" folder, sets desktopServicesActive and registers the in-process handlers.
  // Fails (ApiException or std::runtime_error) when a folder cannot be made; nothing is caught here.
  static QCoro::Task<std::shared_ptr<DesktopServices>> initialize();

  // 32 lowercase hexadecimal characters from 16 secure random bytes: handles and ids of transfer
  // files and wallpapers.
  static QString newHandle();

  // The message store on the data directory, sealing through the host; not yet opened.
  std::unique_ptr<ChatStore> createChatStore() const;

  const QString& dataDirectory() const { return _dataDirectory; }
  const QString& privacyRuntimeDirectory() const { return _privacyRuntimeDirectory; }

  // The in-process handlers, by channel.
  QCoro::Task<QVariant> files(QString method, QVariant argument);
  QCoro::Task<QVariant> images(QString method, QVariant argument);
  QCoro::Task<QVariant> security(QString method, QVariant argument);
  QCoro::Task<QVariant> wallpaper(QString method, QVariant argument);

 private:
  DesktopServices(QString dataDirectory, QString privacyRuntimeDirectory);

  QString _dataDirectory;
  QString _privacyRuntimeDirectory;
};

}  // namespace veko
