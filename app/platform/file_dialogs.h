#pragma once
// The platform's file dialogs behind an interface, so the services that ask the user for a file can be
// driven without a person at the screen.

#include <QString>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace veko::platform {

struct PickedFile {
  QString path;
  QString name;  // the file name as the dialog shows it
  QString mime;  // empty when the dialog cannot tell
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // One existing file to read, any type; nothing when the user cancels.
  virtual QCoro::Task<std::optional<PickedFile>> pickOpen() = 0;
  // A path to write, starting from the suggested file name; nothing when the user cancels.
  virtual QCoro::Task<std::optional<QString>> pickSave(QString suggestedName) = 0;

  // The desktop's own dialogs (they need a running QApplication).
  static std::shared_ptr<FileDialogs> system();
};

}  // namespace veko::platform
