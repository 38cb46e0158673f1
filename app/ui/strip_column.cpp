#include "app/ui/strip_column.h"

#include <QBoxLayout>

namespace veko {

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
  if (piece.widget) {
    QWidget* old = piece.widget;
    _layout->removeWidget(old);
    // Hidden at once: a piece on its way out neither paints nor takes the keyboard meanwhile.
    old->hide();
    old->deleteLater();
  }
  piece.widget = widget;
  piece.facts = facts;
  piece.current = widget != nullptr;
  if (widget) _layout->insertWidget(index, widget);
}

void StripColumn::forget() {
  for (Piece& piece : _pieces) piece.current = false;
}

void StripColumn::clear() {
  for (int slot = 0; slot < _pieces.size(); ++slot) put(slot, nullptr);
}

}  // namespace veko
