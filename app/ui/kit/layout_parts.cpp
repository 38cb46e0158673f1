#include "app/ui/kit/layout_parts.h"

#include <QLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace veko::ui {

QScrollArea* makePlainScroll(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

QScrollArea* makeRowsScroll(QWidget* parent, QVBoxLayout** rows) {
  QScrollArea* scroll = makePlainScroll(parent);
  auto* list = new QWidget(scroll);
  list->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  scroll->setWidget(list);
  *rows = layout;
  return scroll;
}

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
