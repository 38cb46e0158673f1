#include "host/host_window.h"

#include <QVBoxLayout>

namespace veko::host {

HostWindow::HostWindow() : _view(new QWidget(this)) {
  setWindowTitle(QStringLiteral("VEKO"));
  setObjectName("HostWindow");
  _view->setObjectName("HostView");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_view);
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  // Qt works in logical pixels already, so the DPI scaling of the position and size is implicit.
  setGeometry(kWindowX, kWindowY, kWindowWidth, kWindowHeight);
}

}  // namespace veko::host
