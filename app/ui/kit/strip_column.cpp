#include "app/ui/kit/strip_column.h"

#include <QApplication>
#include <QBoxLayout>

namespace veko::ui {

StripColumn::StripColumn(QBoxLayout* layout, int count) : _layout(layout), _pieces(count) {}

bool StripColumn::show(int slot, const QVariant& facts, const std::function<QWidget*()>& make) {
  Piece& piece = _pieces[slot];
  if (!make) {
    if (!piece.widget) return false;
    put(slot, nullptr);
    return true;
  }
  if (piece.widget && piece.current && piece.facts == facts) return false;
  put(slot, make(), facts);
  return true;
}

void StripColumn::put(int slot, QWidget* widget, const QVariant& facts) {
  Piece& piece = _pieces[slot];
  int index = 0;
  for (int i = 0; i < slot; ++i)
    if (_pieces.at(i).widget) ++index;
  // The control of the old piece that had the keyboard, found again in the new piece by its name.
  QString focusedName;
  if (piece.widget) {
    QWidget* old = piece.widget;
    QWidget* focused = QApplication::focusWidget();
    if (focused && (focused == old || old->isAncestorOf(focused))) focusedName = focused->objectName();
    _layout->removeWidget(old);
    // Hidden at once: a piece on its way out neither paints nor takes the keyboard meanwhile.
    old->hide();
    old->deleteLater();
  }
  piece.widget = widget;
  piece.facts = facts;
  piece.current = widget != nullptr;
  if (!widget) return;
  _layout->insertWidget(index, widget);
  // A layout shows a widget added to a shown parent only from the event loop; until then the piece
  // counts as empty, and whoever measures the column now (a list placing its rows) would get it
  // without the piece.
  const QWidget* host = _layout->parentWidget();
  if (host && host->isVisible() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) widget->show();
  if (focusedName.isEmpty()) return;
  QWidget* again = widget->objectName() == focusedName ? widget : widget->findChild<QWidget*>(focusedName);
  if (again && again->isEnabled() && again->focusPolicy() != Qt::NoFocus) again->setFocus(Qt::OtherFocusReason);
}

void StripColumn::forget() {
  for (Piece& piece : _pieces) piece.current = false;
}

void StripColumn::clear() {
  for (int slot = 0; slot < _pieces.size(); ++slot) put(slot, nullptr);
}

}  // namespace veko::ui
