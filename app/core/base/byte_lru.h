#pragma once
// Byte blobs by key, the recently used kept under a budget of bytes: once the budget is passed the
// least recently used go first. The newest blob always stays, even when it alone passes the budget,
// so the one just asked for can be handed out.
//
//   ByteLru pictures(64 * 1024 * 1024);
//   pictures.insert(id, bytes);
//   if (const QByteArray* kept = pictures.find(id)) use(*kept);   // now the most recent
#include <QByteArray>
#include <QHash>
#include <QString>
#include <list>

namespace veko {

class ByteLru {
 public:
  explicit ByteLru(qint64 budget) : _budget(budget) {}

  // The blob of `key`, made the most recent; null when not kept.
  const QByteArray* find(const QString& key) {
    auto it = _entries.find(key);
    if (it == _entries.end()) return nullptr;
    _order.splice(_order.begin(), _order, it->at);
    return &it->bytes;
  }
  bool contains(const QString& key) const { return _entries.contains(key); }
  void insert(const QString& key, QByteArray bytes) {
    remove(key);
    _order.push_front(key);
    _total += bytes.size();
    _entries.insert(key, Entry{std::move(bytes), _order.begin()});
    trim();
  }
  void remove(const QString& key) {
    auto it = _entries.find(key);
    if (it == _entries.end()) return;
    _total -= it->bytes.size();
    _order.erase(it->at);
    _entries.erase(it);
  }
  void clear() {
    _entries.clear();
    _order.clear();
    _total = 0;
  }
  void setBudget(qint64 budget) {
    _budget = budget;
    trim();
  }
  qint64 budget() const { return _budget; }
  qint64 bytes() const { return _total; }
  qsizetype size() const { return _entries.size(); }

 private:
  struct Entry {
    QByteArray bytes;
    std::list<QString>::iterator at;
  };
  void trim() {
    while (_total > _budget && _order.size() > 1) remove(_order.back());
  }
  std::list<QString> _order;  // most recent first
  QHash<QString, Entry> _entries;
  qint64 _total = 0;
  qint64 _budget;
};

}  // namespace veko
