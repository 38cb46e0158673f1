#include "app/ui/kit/keyed_column.h"

#include <QApplication>
#include <QBoxLayout>
#include <memory>
#include <optional>
#include <utility>

#include "app/ui/kit/accessibility.h"

namespace veko::ui {

KeyedColumn::KeyedColumn(QBoxLayout* layout) : _layout(layout) {}

QWidget* KeyedColumn::add(const QString& key, const QVariant& facts, const std::function<QWidget*()>& make, int stretch,
                          Qt::Alignment alignment) {
  QString unique = key;
  for (int n = 2; _nextKeys.contains(unique); ++n) unique = key + QLatin1Char('#') + QString::number(n);
  _nextKeys.insert(unique);
  Piece& piece = _pieces[unique];
  // Named without a maker, a piece shows nothing whatever its facts: a page's "loading" or "saving" line
  // stood on after the work ended, as its facts had not changed.
  if (make && piece.widget && piece.current && piece.facts == facts) {
    _next.append({unique, 0, stretch, alignment});
    return piece.widget;
  }
  const bool had = piece.widget;
  if (had) {
    QWidget* old = piece.widget;
    QWidget* focused = QApplication::focusWidget();
    if (focused && (focused == old || old->isAncestorOf(focused))) _refocus.append({unique, focused->objectName()});
    _stale.append(old);
  }
  QWidget* made = make ? make() : nullptr;
  piece.widget = made;
  piece.facts = facts;
  piece.current = made != nullptr;
  _remade = _remade || had || made;
  if (!made) {
    _pieces.remove(unique);
    return nullptr;
  }
  _next.append({unique, 0, stretch, alignment});
  return made;
}

void KeyedColumn::space(int size) { _next.append({QString(), size, 0, {}}); }

bool KeyedColumn::end() {
  const QVector<Item> next = std::exchange(_next, {});
  _nextKeys.clear();
  auto same = [](const Item& a, const Item& b) {
    return a.key == b.key && a.size == b.size && a.stretch == b.stretch && a.alignment == b.alignment;
  };
  if (!_remade && std::equal(next.cbegin(), next.cend(), _placed.cbegin(), _placed.cend(), same)) return false;
  _remade = false;
  // Taken out and put back in the new order: the layout only lets go of its items, the pieces kept stay
  // shown and keep the keyboard.
  QSet<const QWidget*> ours;
  for (const Piece& piece : std::as_const(_pieces)) ours.insert(piece.widget);
  for (const QPointer<QWidget>& old : std::as_const(_stale)) ours.insert(old);
  for (int i = _layout->count() - 1; i >= 0; --i) {
    QLayoutItem* item = _layout->itemAt(i);
    if (item->widget() ? ours.contains(item->widget()) : _gaps.contains(item)) delete _layout->takeAt(i);
  }
  _gaps.clear();
  const QWidget* host = _layout->parentWidget();
  QSet<QString> named;
  for (int i = 0; i < next.size(); ++i) {
    const Item& item = next.at(i);
    if (item.key.isEmpty()) {
      _layout->insertSpacing(i, item.size);
      _gaps.append(_layout->itemAt(i));
      continue;
    }
    named.insert(item.key);
    QWidget* widget = _pieces.value(item.key).widget;
    _layout->insertWidget(i, widget, item.stretch, item.alignment);
    // A layout shows a widget added to a shown parent only from the event loop; until then whoever
    // measures the column would get it without the piece.
    if (host && host->isVisible() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) widget->show();
  }
  _placed = next;
  for (auto it = _pieces.begin(); it != _pieces.end();) {
    if (named.contains(it.key())) {
      ++it;
      continue;
    }
    if (it->widget) _stale.append(it->widget);
    it = _pieces.erase(it);
  }
  // A piece made again takes the keyboard from its namesake below, straight, not after Qt handed it on.
  std::optional<KeyboardHandover> handover;
  for (const QPointer<QWidget>& old : std::as_const(_stale))
    if (old && !handover) {
      KeyboardHandover* made = &handover.emplace(old);
      if (!made->released()) handover.reset();
    }
  for (const QPointer<QWidget>& old : std::exchange(_stale, {})) {
    if (!old) continue;
    // Hidden at once: a piece on its way out neither paints nor takes the keyboard meanwhile.
    old->hide();
    old->deleteLater();
  }
  // A piece made now would otherwise come last among its siblings and in the Tab order.
  QVector<QWidget*> placed;
  for (const Item& item : next)
    if (QWidget* widget = item.key.isEmpty() ? nullptr : _pieces.value(item.key).widget) placed << widget;
  for (qsizetype i = placed.size() - 2; i >= 0; --i)
    if (placed[i]->parentWidget() == placed[i + 1]->parentWidget()) placed[i]->stackUnder(placed[i + 1]);
  if (QWidget* root = _layout->parentWidget()) orderTabStops(root);
  for (const auto& [key, name] : std::exchange(_refocus, {})) {
    QWidget* widget = at(key);
    if (!widget || name.isEmpty()) continue;
    QWidget* again = widget->objectName() == name ? widget : widget->findChild<QWidget*>(name);
    if (again && again->isEnabled() && again->focusPolicy() != Qt::NoFocus) again->setFocus(Qt::OtherFocusReason);
  }
  return true;
}

QWidget* KeyedColumn::at(const QString& key) const {
  const auto it = _pieces.constFind(key);
  return it == _pieces.cend() ? nullptr : it->widget.data();
}

void KeyedColumn::forget() {
  for (Piece& piece : _pieces) piece.current = false;
}

HeldFocus::~HeldFocus() {
  // The page goes with its controls: the keyboard is no longer its to give.
  if (_handover) _handover->forget();
}

void HeldFocus::setEnabled(QWidget* control, bool enabled) {
  if (!enabled) {
    QWidget* focus = control->window()->focusWidget();
    if (control->isEnabled() && focus && (focus == control || control->isAncestorOf(focus))) {
      _held = focus;
      _heldName = focus->objectName();
      _handover = std::make_unique<KeyboardHandover>(_page && _page->isAncestorOf(control) ? _page.data() : control);
    }
    control->setEnabled(false);
    return;
  }
  control->setEnabled(true);
  if (!_handover) return;
  const bool same = _held && (_held == control || control->isAncestorOf(_held));
  // The page was remade meanwhile (a new theme while it saved it): the control made in the held one's place.
  const bool namesake = (!_held || !_held->isVisible()) && !_heldName.isEmpty() &&
                        (control->objectName() == _heldName || control->findChild<QWidget*>(_heldName));
  if (!same && !namesake) return;
  _held = nullptr;
  // Back to the control, unless the keyboard went elsewhere meanwhile. The window's own focus, not the
  // application's: a chooser or dialog the control opened may have closed without the desktop handing the
  // window its activation back yet.
  _handover.reset();
}

}  // namespace veko::ui
