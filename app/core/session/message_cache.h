#pragma once
// The messages of every chat held in memory, each list oldest first in the order of message_order.h.
// A list is replaced or edited only through `merge`, which keeps an index of ids and remembers whether
// the list is already in order, so that one message arriving in a long chat costs a lookup and a
// comparison instead of reading every message of the chat again. It also remembers, per chat, whether
// the server said older history lies before the newest page, and runs one message sync at a time per key.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class SharedCompletion;

class MessageCache {
 public:
  // The chat's list; an empty one when none is held.
  QList<QJsonObject> value(const QString& chatId) const;
  std::optional<QList<QJsonObject>> find(const QString& chatId) const;
  bool contains(const QString& chatId) const { return _chats.contains(chatId); }
  // Holds `messages` as the chat's whole list, as given (no sorting).
  void insert(const QString& chatId, QList<QJsonObject> messages);
  // New ids join the list; a known id is replaced by the new copy when `replaceExisting`, except that a
  // readable copy is never replaced by one this device could not decrypt. The list stays in order. An
  // unchanged list keeps sharing its data with the copies taken before.
  void merge(const QString& chatId, const QList<QJsonObject>& messages, bool replaceExisting);
  void clear() { _chats.clear(); }

  // Whether older history lies before the chat's newest page, as last heard; false when never heard.
  bool olderHistory(const QString& chatId) const { return _olderHistory.value(chatId, false); }
  void noteOlderHistory(const QString& chatId, bool hasOlder) { _olderHistory.insert(chatId, hasOlder); }
  void forgetOlderHistory() { _olderHistory.clear(); }

  // Runs `sync` unless a sync of the same key runs already, in which case it waits for that one and
  // returns its result (or rethrows its failure).
  QCoro::Task<QList<QJsonObject>> sharedSync(QString key, std::function<QCoro::Task<QList<QJsonObject>>()> sync);

 private:
  struct Chat {
    QList<QJsonObject> messages;
    QHash<QString, qsizetype> at;  // id -> position, valid while `indexed`
    bool indexed = false;
    bool ordered = false;  // every message compares not before the one ahead of it
  };
  static void _index(Chat& chat);
  static void _mergeWhole(Chat& chat, const QList<QJsonObject>& messages, bool replaceExisting);

  QHash<QString, Chat> _chats;
  QHash<QString, bool> _olderHistory;
  struct SyncRun {
    std::shared_ptr<SharedCompletion> completion;
    QList<QJsonObject> result;
  };
  QHash<QString, std::shared_ptr<SyncRun>> _syncing;
};

}  // namespace veko
