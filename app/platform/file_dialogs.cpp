#include "app/platform/file_dialogs.h"

#include "app/platform/common/private_files.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veko::platform {

QCoro::Task<QList<PickedFile>> FileDialogs::pickOpenMany(FileTypeGroup types) {
  QList<PickedFile> picked;
  if (auto one = co_await pickOpenOf(std::move(types))) picked << *one;
  co_return picked;
}

QCoro::Task<std::optional<QString>> FileDialogs::pickFolder(QString confirmText) {
  Q_UNUSED(confirmText);
  co_return std::nullopt;
}

namespace {

QString nameFilter(const FileTypeGroup& types) {
  if (types.extensions.isEmpty()) return types.label.isEmpty() ? QString() : types.label + QStringLiteral(" (*)");
  QStringList patterns;
  for (const QString& extension : types.extensions) patterns << QStringLiteral("*.") + extension;
  return types.label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

// Where the chooser opens: the pictures folder for pictures (to open, or a picture's name to save
// under), else the home folder; never the program's own folder, the working directory it would start in
// otherwise.
QString startFolder(const FileTypeGroup& types, const QString& suggestedName) {
  static const QStringList kPictures{QStringLiteral("png"),  QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                     QStringLiteral("webp"), QStringLiteral("gif"), QStringLiteral("bmp")};
  QStringList extensions = types.extensions;
  if (extensions.isEmpty() && !suggestedName.isEmpty()) extensions << QFileInfo(suggestedName).suffix();
  bool pictures = !extensions.isEmpty();
  for (const QString& extension : extensions) pictures = pictures && kPictures.contains(extension.toLower());
  if (pictures) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!folder.isEmpty() && QDir(folder).exists()) return folder;
  }
  return QDir::homePath();
}

PickedFile describe(const QString& path) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
  return PickedFile{path, QFileInfo(path).fileName(), type.isDefault() ? QString() : type.name()};
}

bool fileDialogsHeld = false;
QList<QPointer<QFileDialog>>& openFileDialogs() {
  static QList<QPointer<QFileDialog>> dialogs;
  return dialogs;
}

// The chooser keeps the folders the user visited in the toolkit's own settings file, in the user's
// settings folder: that file is made private before the chooser first writes it (its writes keep the
// mode of the file they replace), and narrowed if an older run left it open.
void keepChooserHistoryPrivate() {
  const QString path = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
  if (path.isEmpty() || !QFileInfo(QFileInfo(path).absolutePath()).isDir()) return;
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::close(fd);
  narrowToPrivateFile(path);
}

// The chooser's file list says sizes, dates and folders in the program's language (its default locale):
// left to the toolkit, they follow the machine's locale, so an English program on a Chinese desktop (or a
// Chinese one on a C locale) shows a list of two languages.
class ChooserListInProgramLanguage final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files || !index.isValid()) return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    const QLocale locale;
    switch (index.column()) {
      case 1:
        if (files->isDir(source)) break;
        return locale.formattedDataSize(files->size(source));
      case 2:
        if (files->isDir(source)) return QCoreApplication::translate("QFileDialog", "Folder");
        break;
      case 3: {
        const QDateTime modified = files->lastModified(source);
        if (modified.isValid()) return locale.toString(modified, QLocale::ShortFormat);
        break;
      }
      default:
        break;
    }
    return QIdentityProxyModel::data(index, role);
  }
};

struct DialogSetup {
  QFileDialog::AcceptMode accept = QFileDialog::AcceptOpen;
  QFileDialog::FileMode mode = QFileDialog::ExistingFile;
  QString suggestedName;
  FileTypeGroup types;
  QString confirmText;
};

class SystemFileDialogs final : public FileDialogs {
 public:
  QCoro::Task<std::optional<PickedFile>> pickOpen() override {
    FileTypeGroup any;
    return pickOpenOf(any);
  }

  QCoro::Task<std::optional<PickedFile>> pickOpenOf(FileTypeGroup types) override {
    DialogSetup setup;
    setup.types = std::move(types);
    const QStringList paths = co_await run(setup);
    if (paths.isEmpty()) co_return std::nullopt;
    co_return describe(paths.first());
  }

  QCoro::Task<QList<PickedFile>> pickOpenMany(FileTypeGroup types) override {
    DialogSetup setup;
    setup.mode = QFileDialog::ExistingFiles;
    setup.types = std::move(types);
    const QStringList paths = co_await run(setup);
    QList<PickedFile> picked;
    for (const QString& path : paths) picked << describe(path);
    co_return picked;
  }

  QCoro::Task<std::optional<QString>> pickFolder(QString confirmText) override {
    DialogSetup setup;
    setup.mode = QFileDialog::Directory;
    setup.confirmText = std::move(confirmText);
    const QStringList paths = co_await run(setup);
    if (paths.isEmpty()) co_return std::nullopt;
    co_return paths.first();
  }

  QCoro::Task<std::optional<QString>> pickSave(QString suggestedName) override {
    return pickSaveOf(std::move(suggestedName), FileTypeGroup{});
  }

  QCoro::Task<std::optional<QString>> pickSaveOf(QString suggestedName, FileTypeGroup types) override {
    DialogSetup setup;
    setup.accept = QFileDialog::AcceptSave;
    setup.mode = QFileDialog::AnyFile;
    setup.suggestedName = std::move(suggestedName);
    setup.types = std::move(types);
    const QStringList paths = co_await run(setup);
    if (paths.isEmpty()) co_return std::nullopt;
    co_return paths.first();
  }

 private:
  // The dialog is shown without a nested event loop; `finished` fires once per dialog, so the
  // one-shot awaiter is safe here.
  static QCoro::Task<QStringList> run(DialogSetup setup) {
    if (fileDialogsHeld) co_return QStringList();
    keepChooserHistoryPrivate();
    QPointer<QFileDialog> dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setProxyModel(new ChooserListInProgramLanguage(dialog));
    dialog->setAcceptMode(setup.accept);
    dialog->setFileMode(setup.mode);
    if (setup.mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setDirectory(startFolder(setup.types, setup.suggestedName));
    // A folder's confirm text says what the folder is for; it names the dialog too.
    const QString title = setup.types.title.isEmpty() ? setup.confirmText : setup.types.title;
    if (!title.isEmpty()) dialog->setWindowTitle(title);
    if (!setup.confirmText.isEmpty()) dialog->setLabelText(QFileDialog::Accept, setup.confirmText);
    if (!setup.suggestedName.isEmpty()) dialog->selectFile(setup.suggestedName);
    const QString filter = nameFilter(setup.types);
    if (!filter.isEmpty()) dialog->setNameFilter(filter);
    // A save under a type group gets its extension when the user typed a bare name.
    if (setup.accept == QFileDialog::AcceptSave && !setup.types.extensions.isEmpty())
      dialog->setDefaultSuffix(setup.types.extensions.first());
    openFileDialogs().removeAll(nullptr);
    openFileDialogs().append(dialog);
    dialog->open();
    const int code = co_await qCoro(dialog.data(), &QDialog::finished);
    QStringList chosen;
    if (dialog) {
      openFileDialogs().removeAll(dialog);
      if (code == QDialog::Accepted && !fileDialogsHeld) chosen = dialog->selectedFiles();
      dialog->deleteLater();
    }
    co_return chosen;
  }
};

}  // namespace

void FileDialogs::holdAll(bool held) {
  fileDialogsHeld = held;
  if (!held) return;
  const QList<QPointer<QFileDialog>> open = openFileDialogs();
  for (const QPointer<QFileDialog>& dialog : open) {
    if (dialog) dialog->reject();
  }
}

bool FileDialogs::held() { return fileDialogsHeld; }

std::shared_ptr<FileDialogs> FileDialogs::system() {
  static const auto dialogs = std::make_shared<SystemFileDialogs>();
  return dialogs;
}

}  // namespace veko::platform
