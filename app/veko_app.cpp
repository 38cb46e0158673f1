#include "app/veko_app.h"

#include <QLabel>
#include <QVBoxLayout>

namespace veko {

VekoApp::VekoApp(QWidget* parent) : QWidget(parent) {
  setObjectName("VekoApp");
  auto* layout = new QVBoxLayout(this);
  auto* mark = new QLabel(QStringLiteral("VEKO"), this);
  mark->setObjectName("VekoMark");
  mark->setAlignment(Qt::AlignCenter);
  QFont f = mark->font();
  f.setPointSize(28);
  f.setBold(true);
  mark->setFont(f);
  layout->addWidget(mark);
}

}  // namespace veko
