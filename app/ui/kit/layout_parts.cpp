/*
 * Builds frameless scroll areas, empties layouts, and makes or height-limits labels. The two
 * scroll builders start from makePlainScroll and hand their inner layout or widget back through an
 * out pointer, which must not be null. A label's line limit lives in a helper object the label
 * owns, so it lasts as long as the label and follows its font.
 */
#include "app/ui/kit/layout_parts.h"

#include <QEvent>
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
  // The weight of 1000 against 1 and 1 gives the body nearly all the width until its maximum stops
  // it. With maxWidth 600 in a 1000 pixel view, each side gets about 200.
  centre->addWidget(body, 1000);
  centre->addStretch(1);
  scroll->setWidget(holder);
  *column = body;
  return scroll;
}

void clearRows(QLayout* layout) {
  // takeAt hands over the item, which must be deleted here; that does not delete its widget.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      // Deferred, so a row may clear the list from its own signal handler.
      widget->deleteLater();
    }
    delete item;
  }
}

namespace {

class LineCap : public QObject {
 public:
  LineCap(QLabel* label, int lines, int extra) : QObject(label), _label(label), _lines(lines), _extra(extra) {
    setObjectName(QStringLiteral("veko-line-cap"));
    label->installEventFilter(this);
    fit();
  }
  void set(int lines, int extra) {
    _lines = lines;
    _extra = extra;
    fit();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FontChange) fit();
    return false;
  }

 private:
  // With a line spacing of 16, two lines and 4 extra give 36 pixels.
  void fit() { _label->setMaximumHeight(_label->fontMetrics().lineSpacing() * _lines + _extra); }
  QLabel* _label;
  int _lines;
  int _extra;
};

}  // namespace

void capLines(QLabel* label, int lines, int extra) {
  if (!label) return;
  // An existing cap is updated, since two would set rival heights at each font change.
  if (auto* cap = dynamic_cast<LineCap*>(
          label->findChild<QObject*>(QStringLiteral("veko-line-cap"), Qt::FindDirectChildrenOnly)))
    cap->set(lines, extra);
  else
    new LineCap(label, lines, extra);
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
