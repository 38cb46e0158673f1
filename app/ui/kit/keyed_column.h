#pragma once
// The rows of a page or a list that updates in place, keyed: each pass names the pieces shown now, in
// order, and the column keeps every piece whose key and facts it already holds, makes the others, and
// drops the pieces no longer named. A kept piece keeps its focus, selection and open menus whatever else
// comes, goes or moves; a piece made again takes the keyboard back when the old one held it (the control
// of the same object name). The children and the Tab order follow the pieces' order, so whoever walks
// them, and the keyboard, meet them as they stand. Gaps between pieces are spacer items, as addSpacing
// makes them.
//
//   KeyedColumn rows(layout);                          // owns the first items of `layout`
//   rows.add(QStringLiteral("heading"), count, [&] { return new QLabel(text); });
//   for (person : people) rows.add(QStringLiteral("friend-") + id, person, [&] { return row(person); });
//   rows.space(12);
//   rows.end();                                        // places them; the rest goes
//   rows.forget();                                     // theme or language changed: make all again
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/kit/accessibility.h"

class QBoxLayout;
class QLayoutItem;

namespace veko::ui {

class KeyedColumn {
 public:
  // The pieces stand first in `layout`; what the layout holds besides (a stretch) stays after them.
  explicit KeyedColumn(QBoxLayout* layout);

  // Names a piece of this pass: the piece kept under `key` when made from equal facts, else what `make`
  // builds (a null piece shows nothing). A key named twice in one pass counts as two keys.
  QWidget* add(const QString& key, const QVariant& facts, const std::function<QWidget*()>& make, int stretch = 0,
               Qt::Alignment alignment = {});
  void space(int size);
  // Places the pieces named since the last end() in their order and drops the others (all of them when
  // none was named). True when a piece was made, removed or moved.
  bool end();
  QWidget* at(const QString& key) const;
  // The next pass makes every piece again.
  void forget();

 private:
  struct Piece {
    QPointer<QWidget> widget;
    QVariant facts;
    bool current = false;
  };
  struct Item {
    QString key;  // empty: a gap of `size`
    int size = 0;
    int stretch = 0;
    Qt::Alignment alignment;
  };
  QBoxLayout* _layout;
  QHash<QString, Piece> _pieces;
  QVector<Item> _placed, _next;
  QSet<QString> _nextKeys;
  // The gaps standing in the layout, told from the items that are not the column's.
  QVector<QLayoutItem*> _gaps;
  // Pieces replaced in this pass, gone at its end; and the name of their control that had the keyboard.
  QVector<QPointer<QWidget>> _stale;
  QVector<QPair<QString, QString>> _refocus;
  bool _remade = false;
};

// A control a page disables while it works would hand the keyboard on to the next control in the
// chain, and a screen reader would speak each one it passed; the keyboard is let go meanwhile, through the
// kit's handover, and given back once the control is enabled again, so a keyboard user stays where they
// acted. Moving on in between (the keyboard taken by another control) lets it go. A control made anew
// meanwhile under `page` (of the same object name) takes it instead.
//
//   HeldFocus held(this);
//   held.setEnabled(button, !_busy);                   // instead of button->setEnabled(!_busy)
class HeldFocus {
 public:
  explicit HeldFocus(QWidget* page) : _page(page) {}
  ~HeldFocus();
  HeldFocus(const HeldFocus&) = delete;
  HeldFocus& operator=(const HeldFocus&) = delete;
  void setEnabled(QWidget* control, bool enabled);

 private:
  QPointer<QWidget> _page;
  QPointer<QWidget> _held;
  QString _heldName;
  std::unique_ptr<KeyboardHandover> _handover;
};

}  // namespace veko::ui
