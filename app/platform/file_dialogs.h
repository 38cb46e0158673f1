#pragma once
// The platform's file dialogs behind an interface, so the services that ask the user for a file can be
// driven without a person at the screen.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace veko::platform {

struct PickedFile {
  QString path;
  QString name;  // the file name as the dialog shows it
  QString mime;  // empty when the dialog cannot tell
};

// One named group of file types the dialog offers, e.g. {"Documents", {"pdf", "txt"}}, and the dialog's
// title. The toolkit's own texts may be English whatever the program's language, so the caller names
// both in the user's language; a label without extensions offers every file under that name.
struct FileTypeGroup {
  QString label;
  QStringList extensions;  // without the dot
  QString title = {};      // empty: the toolkit's own
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // One existing file to read, any type; nothing when the user cancels.
  virtual QCoro::Task<std::optional<PickedFile>> pickOpen() = 0;
  // One existing file offered through one type group; dialogs that cannot filter ask for any file.
  virtual QCoro::Task<std::optional<PickedFile>> pickOpenOf(FileTypeGroup types) {
    Q_UNUSED(types);
    return pickOpen();
  }
  // Several existing files offered through one type group; empty when the user cancels. Dialogs that
  // cannot pick several ask for one.
  virtual QCoro::Task<QList<PickedFile>> pickOpenMany(FileTypeGroup types);
  // One existing folder; `confirmText` is the accept button's text and the dialog's title. Nothing when
  // the user cancels, and nothing from dialogs that cannot pick folders.
  virtual QCoro::Task<std::optional<QString>> pickFolder(QString confirmText);
  // A path to write, starting from the suggested file name; nothing when the user cancels.
  virtual QCoro::Task<std::optional<QString>> pickSave(QString suggestedName) = 0;
  // A path to write offered under one type group; dialogs that cannot filter ask as pickSave does.
  virtual QCoro::Task<std::optional<QString>> pickSaveOf(QString suggestedName, FileTypeGroup types) {
    Q_UNUSED(types);
    return pickSave(std::move(suggestedName));
  }

  // The desktop's own dialogs (they need a running QApplication).
  static std::shared_ptr<FileDialogs> system();

  // While held, the desktop's dialogs open no more, every open one closes as cancelled, and a choice
  // made in the moment before answers nothing: what waited on it must not go on under a cover.
  static void holdAll(bool held);
  static bool held();
};

}  // namespace veko::platform
