#pragma once
// The platform's file dialogs behind an interface, so the services that ask the user for a file can be
// driven without a person at the screen.

#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace veko::platform {

struct PickedFile {
  QString path;
  QString name;  // the file name as the dialog shows it
  QString mime;  // empty when the dialog cannot tell
};

// One named group of file types the open dialog offers, e.g. {"Documents", {"pdf", "txt"}}.
struct FileTypeGroup {
  QString label;
  QStringList extensions;  // without the dot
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
  // A path to write, starting from the suggested file name; nothing when the user cancels.
  virtual QCoro::Task<std::optional<QString>> pickSave(QString suggestedName) = 0;

  // The desktop's own dialogs (they need a running QApplication).
  static std::shared_ptr<FileDialogs> system();
};

}  // namespace veko::platform
