#pragma once
// The rows of a list that updates in place, kept by key: a row whose facts did not change keeps its
// widget (and with it the keyboard, a selection, an open menu), a changed row is made again, rows that
// went away go, and the rest stand in the order asked for. A row made again gives the keyboard back to
// its control of the same object name, as StripColumn does for its slots.
//
//   KeyedRows rows(layout);                              // the rows lead `layout`; a stretch stays after them
//   rows.show({{id, QVariantList{title, count}, [=] { return new Card(title, count); }}, ...});
//   rows.forget();                                       // theme or language changed: make all again
#include <QHash>
#include <QPointer>
#include <QVariant>
#include <QVector>
#include <QWidget>
#include <functional>

class QBoxLayout;

namespace veko::ui {

class KeyedRows {
 public:
  struct Row {
    QString key;
    QVariant facts;
    std::function<QWidget*()> make;
  };

  // The rows take the places of `layout` from `first` on; what stands before and after stays.
  explicit KeyedRows(QBoxLayout* layout, int first = 0);

  // Shows exactly `rows`, in their order. True when a row was made, removed or moved.
  bool show(const QVector<Row>& rows);
  QWidget* at(const QString& key) const;
  int count() const { return static_cast<int>(_order.size()); }
  // The next show() makes every row again.
  void forget();
  void clear();

 private:
  struct Piece {
    QPointer<QWidget> widget;
    QVariant facts;
    bool current = false;
  };
  void drop(QWidget* widget);
  QBoxLayout* _layout;
  int _first;
  QHash<QString, Piece> _pieces;
  QVector<QString> _order;
};

}  // namespace veko::ui
