#pragma once
// The records behind a lazy list's rows, for a screen whose list the server or other members make as
// long as they like. The screen hands over the whole list at each change, keyed; a key named twice is
// shown once (its first record). Only the rows made are compared with their new records and remade when
// theirs changed, so a change costs the rows in view, not the list's length; a row that is not made is
// made from its newest record when it scrolls in.
//
//   ListRecords<QJsonObject> _records{list};           // the list's builder reads _records.record(key)
//   auto* list = new LazyList([this](const QString& key) { return _records.made(key, row(_records.record(key))); });
//   _records.show(keys, records);                      // instead of list->setKeys(keys)
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <utility>

#include "app/ui/kit/lazy_list.h"

namespace veko {

template <typename Record>
class ListRecords {
 public:
  ListRecords() = default;
  void setList(ui::LazyList* list) { _list = list; }

  // `keys` in their order with the record of each; a key without a record shows a default one.
  void show(const QStringList& keys, QHash<QString, Record> records) {
    QStringList once;
    once.reserve(keys.size());
    QHash<QString, bool> seen;
    seen.reserve(keys.size());
    for (const QString& key : keys)
      if (!std::exchange(seen[key], true)) once.append(key);
    QHash<QString, Record> before = std::exchange(_records, std::move(records));
    // The made rows only: a row out of view is made from its newest record when it comes in.
    QStringList changed;
    forEachMade([&](const QString& key, QWidget*) {
      const auto old = before.constFind(key);
      const auto fresh = _records.constFind(key);
      if (old != before.constEnd() && fresh != _records.constEnd() && !(*old == *fresh)) changed.append(key);
    });
    if (!_list) return;
    for (const QString& key : std::as_const(changed)) _list->refresh(key);
    if (once != _list->keys()) _list->setKeys(once);
  }

  Record record(const QString& key) const { return _records.value(key); }
  bool contains(const QString& key) const { return _records.contains(key); }
  qsizetype size() const { return _records.size(); }

  // Calls `visit(key, row)` for each row made now (those in view and a margin around it).
  template <typename Visit>
  void forEachMade(Visit visit) {
    for (auto it = _made.begin(); it != _made.end();) {
      if (!it.value() || !_list || _list->rowWidget(it.key()) != it.value()) {
        it = _made.erase(it);
        continue;
      }
      visit(it.key(), it.value().data());
      ++it;
    }
  }

  // Notes the row the list's builder made for `key`, and gives it back.
  QWidget* made(const QString& key, QWidget* row) {
    _made.insert(key, row);
    return row;
  }

 private:
  ui::LazyList* _list = nullptr;
  QHash<QString, Record> _records;
  QHash<QString, QPointer<QWidget>> _made;
};

}  // namespace veko
