#pragma once
// The file chooser the code under test opened: Qt's own dialog, shown as a window of its own.
#include <QApplication>
#include <QFileDialog>

#include "tests/support/manual_clock.h"

namespace veko::test {

// The visible file dialog once one shows, or null if none does in time.
inline QFileDialog* shownFileDialog() {
  QFileDialog* found = nullptr;
  waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) found = dialog;
    return found != nullptr;
  });
  return found;
}

}  // namespace veko::test
