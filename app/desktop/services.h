#pragma once
// The desktop service object: the data directory, the privacy helper's folder, and the in-process
// answers to the channels only the application itself can serve (transfer files, images, recovery
// codes and backups, wallpapers).

#include <QCoro/QCoroTask>
#include <QFile>
#include <QHash>
#include <QString>
#include <QVariant>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace veko {

class ChatStore;
namespace platform {
class FileDialogs;
}

// A file could not be made, read, written, renamed or found; its message names the path.
class FileSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // How long the privacy helper may run and how many characters its reply may hold.
  static constexpr std::chrono::milliseconds kHelperTimeout{900'000};
  static constexpr qsizetype kHelperReplyLimit = 25'165'824;

  // Stand-ins for tests: other dialogs, another helper folder, a shorter wait, a smaller reply.
  void setFileDialogs(std::shared_ptr<platform::FileDialogs> dialogs);
  void setPrivacyRuntime(QString directory, std::chrono::milliseconds timeout = kHelperTimeout,
                         qsizetype replyLimit = kHelperReplyLimit);

  // Runs the privacy helper once with `request` (JSON members) and completes with its reply without
  // `ok`.
  QCoro::Task<QVariantMap> helper(QVariantMap request);

 private:
  DesktopServices(QString dataDirectory, QString privacyRuntimeDirectory);

  // A save target: written under the part path, renamed onto the chosen path when complete.
  struct Target {
    QString path;
    QString partPath;
    std::unique_ptr<QFile> file;  // null until the first write
    void commit();
  };

  QString cipherPath(const QVariantMap& args) const;

  // The methods of the files channel, one each.
  QCoro::Task<QVariant> _pickRead(QVariantMap args);
  QCoro::Task<QVariant> _pickWrite(QVariantMap args);
  QCoro::Task<QVariant> _read(QVariantMap args);
  QCoro::Task<QVariant> _closeRead(QVariantMap args);
  QCoro::Task<QVariant> _write(QVariantMap args);
  QCoro::Task<QVariant> _closeWrite(QVariantMap args);
  QCoro::Task<QVariant> _seal(QVariantMap args, bool fromReader);
  QCoro::Task<QVariant> _createCipherWriter(QVariantMap args);
  QCoro::Task<QVariant> _appendCipher(QVariantMap args);
  QCoro::Task<QVariant> _openCipher(QVariantMap args);
  QCoro::Task<QVariant> _readCipher(QVariantMap args);
  QCoro::Task<QVariant> _closeCipher(QVariantMap args);
  QCoro::Task<QVariant> _decrypt(QVariantMap args, bool image);

  QString _dataDirectory;
  QString _privacyRuntimeDirectory;
  std::chrono::milliseconds _helperTimeout = kHelperTimeout;
  qsizetype _helperReplyLimit = kHelperReplyLimit;
  std::shared_ptr<platform::FileDialogs> _dialogs;
  QHash<QString, std::shared_ptr<QFile>> _readFiles;
  QHash<QString, QString> _readPaths;
  QHash<QString, std::shared_ptr<Target>> _targets;
};

}  // namespace veko
