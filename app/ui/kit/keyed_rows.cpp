#include "app/ui/kit/keyed_rows.h"

#include <QApplication>
#include <QBoxLayout>
#include <QSet>

#include "app/ui/kit/accessibility.h"

namespace veko::ui {

KeyedRows::KeyedRows(QBoxLayout* layout, int first) : _layout(layout), _first(first) {}

QWidget* KeyedRows::at(const QString& key) const {
  const auto found = _pieces.constFind(key);
  return found == _pieces.cend() ? nullptr : found->widget.data();
}

void KeyedRows::drop(QWidget* widget) {
  if (!widget) return;
  _layout->removeWidget(widget);
  // Hidden at once: a row on its way out neither paints nor takes the keyboard meanwhile.
  widget->hide();
  widget->deleteLater();
}

bool KeyedRows::show(const QVector<Row>& rows) {
  QWidget* focused = QApplication::focusWidget();
  QString focusedKey, focusedName;
  for (auto it = _pieces.cbegin(); focused && it != _pieces.cend(); ++it) {
    QWidget* widget = it->widget;
    if (widget && (widget == focused || widget->isAncestorOf(focused))) {
      focusedKey = it.key();
      focusedName = focused->objectName();
    }
  }
  bool changed = false;
  QSet<QString> wanted;
  for (const Row& row : rows) wanted.insert(row.key);
  for (auto it = _pieces.begin(); it != _pieces.end();) {
    if (wanted.contains(it.key())) {
      ++it;
      continue;
    }
    drop(it->widget);
    it = _pieces.erase(it);
    changed = true;
  }
  const QWidget* host = _layout->parentWidget();
  QWidget* refocus = nullptr;
  _order.clear();
  int index = _first;
  for (const Row& row : rows) {
    Piece& piece = _pieces[row.key];
    _order << row.key;
    if (piece.widget && piece.current && piece.facts == row.facts) {
      if (_layout->indexOf(piece.widget) != index) {
        _layout->removeWidget(piece.widget);
        _layout->insertWidget(index, piece.widget);
        changed = true;
      }
      ++index;
      continue;
    }
    drop(piece.widget);
    piece.widget = row.make ? row.make() : nullptr;
    piece.facts = row.facts;
    piece.current = piece.widget != nullptr;
    changed = true;
    if (!piece.widget) continue;
    _layout->insertWidget(index++, piece.widget);
    // Shown now rather than from the event loop, so whoever measures the column next counts the row.
    if (host && host->isVisible() && !piece.widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) piece.widget->show();
    if (row.key == focusedKey && !focusedName.isEmpty()) {
      QWidget* again = piece.widget->objectName() == focusedName ? piece.widget.data()
                                                                 : piece.widget->findChild<QWidget*>(focusedName);
      if (again && again->isEnabled() && again->focusPolicy() != Qt::NoFocus) refocus = again;
    }
  }
  if (changed) {
    // A row made now would otherwise come last among its siblings and in the Tab order; whoever walks
    // the children, and the keyboard, meet the rows in the order they stand.
    QVector<QWidget*> shown;
    for (const QString& key : std::as_const(_order))
      if (QWidget* widget = _pieces.value(key).widget) shown << widget;
    for (qsizetype i = shown.size() - 2; i >= 0; --i)
      if (shown[i]->parentWidget() == shown[i + 1]->parentWidget()) shown[i]->stackUnder(shown[i + 1]);
    if (QWidget* root = _layout->parentWidget()) orderTabStops(root);
  }
  if (refocus) refocus->setFocus(Qt::OtherFocusReason);
  return changed;
}

void KeyedRows::forget() {
  for (Piece& piece : _pieces) piece.current = false;
}

void KeyedRows::clear() {
  for (Piece& piece : _pieces) drop(piece.widget);
  _pieces.clear();
  _order.clear();
}

}  // namespace veko::ui
