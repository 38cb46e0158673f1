#include "app/ui/kit/layout_parts.h"

#include <QLayout>

namespace veko::ui {

void clearRows(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace veko::ui
