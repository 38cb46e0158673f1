#pragma once
// What this program last put on the clipboard (and, where the desktop has one, the selection that
// middle-click pastes), so that it can take it back again, and only it: something another program
// copied since is left alone.

#include <QByteArray>
#include <QClipboard>
#include <QObject>
#include <optional>

namespace veko::ui {

class ClipboardTrace : public QObject {
  Q_OBJECT
 public:
  explicit ClipboardTrace(QObject* parent = nullptr);

  // Empties each clipboard that still holds what this program put there.
  void clearOwn();

 private:
  void noteChange(QClipboard::Mode mode);
  std::optional<QByteArray>& mark(QClipboard::Mode mode);

  std::optional<QByteArray> _clipboard;  // digest of what the program put there, none when not its own
  std::optional<QByteArray> _selection;
};

}  // namespace veko::ui
