#include "app/platform/file_dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QCoro/QCoroSignal>

namespace veko::platform {

namespace {

class SystemFileDialogs final : public FileDialogs {
 public:
  QCoro::Task<std::optional<PickedFile>> pickOpen() override {
    FileTypeGroup any;
    return pickOpenOf(any);
  }

  QCoro::Task<std::optional<PickedFile>> pickOpenOf(FileTypeGroup types) override {
    QString filter;
    if (!types.extensions.isEmpty()) {
      QStringList patterns;
      for (const QString& extension : types.extensions) patterns << QStringLiteral("*.") + extension;
      filter = types.label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    const auto path = co_await run(QFileDialog::AcceptOpen, QFileDialog::ExistingFile, QString(), filter);
    if (!path) co_return std::nullopt;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(*path);
    co_return PickedFile{*path, QFileInfo(*path).fileName(), type.isDefault() ? QString() : type.name()};
  }

  QCoro::Task<std::optional<QString>> pickSave(QString suggestedName) override {
    co_return co_await run(QFileDialog::AcceptSave, QFileDialog::AnyFile, suggestedName, QString());
  }

 private:
  // The dialog is shown without a nested event loop; `finished` fires once per dialog, so the
  // one-shot awaiter is safe here.
  static QCoro::Task<std::optional<QString>> run(QFileDialog::AcceptMode mode, QFileDialog::FileMode fileMode,
                                                 QString suggestedName, QString filter) {
    QPointer<QFileDialog> dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(fileMode);
    if (!suggestedName.isEmpty()) dialog->selectFile(suggestedName);
    if (!filter.isEmpty()) dialog->setNameFilter(filter);
    dialog->open();
    const int code = co_await qCoro(dialog.data(), &QDialog::finished);
    std::optional<QString> chosen;
    if (dialog) {
      const QStringList files = dialog->selectedFiles();
      if (code == QDialog::Accepted && !files.isEmpty()) chosen = files.first();
      dialog->deleteLater();
    }
    co_return chosen;
  }
};

}  // namespace

std::shared_ptr<FileDialogs> FileDialogs::system() {
  static const auto dialogs = std::make_shared<SystemFileDialogs>();
  return dialogs;
}

}  // namespace veko::platform
