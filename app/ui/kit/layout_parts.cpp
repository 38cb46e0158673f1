#include "app/ui/kit/layout_parts.h"

#include <QHBoxLayout>
#include <QLabel>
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

QScrollArea* makeCentredScroll(QWidget* parent, int maxWidth, QWidget** column) {
  QScrollArea* scroll = makePlainScroll(parent);
  auto* holder = new QWidget(scroll);
  holder->setAutoFillBackground(false);
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  auto* body = new QWidget(holder);
  body->setMaximumWidth(maxWidth);
  centre->addStretch(1);
  centre->addWidget(body, 1000);
  centre->addStretch(1);
  scroll->setWidget(holder);
  *column = body;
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

QLabel* plainLabel(const QString& text, QWidget* parent, const char* role) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  if (role) label->setProperty("role", role);
  return label;
}

}  // namespace veko::ui
