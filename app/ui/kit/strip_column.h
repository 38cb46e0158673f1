#pragma once
// The strips of a screen that updates in place: a column of ordered slots, each holding at most one
// piece. A piece is made again only when the facts it shows changed, so a notice that changes
// something else leaves its focus, selection and open menus alone. An empty slot holds nothing at all
// (no hidden stand-in), so the widget tree is the one the screen shows. A piece made again takes the
// keyboard back when the old one held it (the control of the same object name), and stands in the
// layout at once, so the column measures right before the event loop turns.
//
//   StripColumn strips(layout, 3);                       // slots 0..2 go before what the layout holds
//   strips.show(1, QVariantList{name, dark}, [&] { return new QLabel(name); });
//   strips.show(2, {}, nullptr);                         // empties slot 2
//   strips.forget();                                     // theme or language changed: make all again
#include <QPointer>
#include <QVariant>
#include <QVector>
#include <QWidget>
#include <functional>

class QBoxLayout;

namespace veko::ui {

class StripColumn {
 public:
  // `count` slots come first in `layout`; what the layout holds besides (a stretch) stays after them.
  StripColumn(QBoxLayout* layout, int count);

  QWidget* at(int slot) const { return _pieces.at(slot).widget; }
  // Shows what `make` builds for `facts` in `slot`, unless a piece made from equal facts already stands
  // there. A null `make` (or a null piece) empties the slot. True when the slot changed.
  bool show(int slot, const QVariant& facts, const std::function<QWidget*()>& make);
  // Puts `widget` into `slot` in place of what stood there (null: empties it).
  void put(int slot, QWidget* widget, const QVariant& facts = {});
  // The next show() of every slot makes its piece again.
  void forget();
  // Empties every slot.
  void clear();

 private:
  struct Piece {
    QPointer<QWidget> widget;
    QVariant facts;
    bool current = false;
  };
  QBoxLayout* _layout;
  QVector<Piece> _pieces;
};

}  // namespace veko::ui
